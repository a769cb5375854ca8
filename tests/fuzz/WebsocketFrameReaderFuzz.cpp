// Feeds arbitrary client bytes to the WebSocket frame reader, in pieces of arbitrary size.
// With clang's -fsanitize=fuzzer this is a libFuzzer target; otherwise the main() below runs
// a bounded, reproducible mutation loop over a few valid seed streams, for the test suite under
// AddressSanitizer.
#include "net/WebsocketFrameReader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    vadezi::WebsocketFrameReader reader(70000);
    // The first byte chooses how the stream is cut into reads.
    const std::size_t step = size > 0 ? 1 + data[0] % 64 : 1;
    std::size_t offset = size > 0 ? 1 : 0;
    std::size_t delivered = 0;
    while (offset < size)
    {
        auto space = reader.prepare();
        const auto piece = std::min({step, size - offset, space.size()});
        std::memcpy(space.data(), data + offset, piece);
        reader.commit(piece);
        offset += piece;
        for (auto event = reader.next();
             event.kind != vadezi::WebsocketFrameReader::Event::Kind::needMore;
             event = reader.next())
        {
            // Touch every byte handed out, so that a view past the buffer is caught.
            for (const char c : event.payload)
                delivered += static_cast<unsigned char>(c);
            if (event.kind == vadezi::WebsocketFrameReader::Event::Kind::failure)
                return 0;
        }
    }
    return delivered == 0xFFFFFFFF ? 1 : 0;
}

#ifndef VADEZI_LIBFUZZER
#include "BoundedMutationRun.h"

namespace
{
std::vector<std::uint8_t> frame(std::uint8_t first, const std::string& payload)
{
    std::vector<std::uint8_t> out{first};
    if (payload.size() < 126)
        out.push_back(std::uint8_t(0x80 | payload.size()));
    else
    {
        out.push_back(0x80 | 126);
        out.push_back(std::uint8_t(payload.size() >> 8));
        out.push_back(std::uint8_t(payload.size()));
    }
    const std::uint8_t key[4] = {1, 2, 3, 4};
    out.insert(out.end(), key, key + 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        out.push_back(std::uint8_t(payload[i] ^ key[i % 4]));
    return out;
}

std::vector<std::vector<std::uint8_t>> seeds()
{
    std::vector<std::uint8_t> stream{7};
    for (const auto& piece :
         {frame(0x81, "{\"op\":\"saveState\"}"), frame(0x01, "\xE2\x82"), frame(0x89, "ping"),
          frame(0x80, "\xAC"), frame(0x82, std::string(300, 'b')), frame(0x88, "\x03\xE8ok")})
        stream.insert(stream.end(), piece.begin(), piece.end());
    return {stream, std::vector<std::uint8_t>(stream.begin(), stream.begin() + 30)};
}
} // namespace

int main(int argc, char** argv)
{
    return vadezi::fuzz::runBoundedMutations(argc, argv, 50000, 54321, seeds());
}
#endif
