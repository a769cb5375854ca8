// Feeds arbitrary frames to the block parser. With clang's -fsanitize=fuzzer this is a libFuzzer
// target; otherwise the main() below runs a bounded, reproducible mutation loop over a few
// valid seed frames, for the test suite under AddressSanitizer.
#include "worker/ShmMessage.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace
{
vadezi::ShmMessage& record()
{
    static const auto message = std::make_unique<vadezi::ShmMessage>();
    return *message;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An exactly sized copy, so that any read past the frame is a sanitizer error.
    const auto frame = std::make_unique<std::uint8_t[]>(size);
    if (size > 0)
        std::memcpy(frame.get(), data, size);
    try
    {
        vadezi::wire_to_shm(frame.get(), size, record());
        vadezi::shm_to_wire(record());
    }
    catch (const std::runtime_error&)
    {
    }
    return 0;
}

#ifndef VADEZI_LIBFUZZER
#include "BoundedMutationRun.h"

namespace
{
template<class T>
void put(std::vector<std::uint8_t>& bytes, T value)
{
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof value);
}

std::vector<std::vector<std::uint8_t>> seeds()
{
    std::vector<std::uint8_t> full;
    put<std::uint32_t>(full, 1);
    for (std::int32_t offset : {0, 10, 127})
    {
        put(full, offset);
        put<std::uint8_t>(full, 3);
        for (std::uint8_t b : {std::uint8_t(0x90), std::uint8_t(60), std::uint8_t(100)})
            put(full, b);
    }
    put<std::int32_t>(full, -1);
    put<std::uint32_t>(full, 2);
    put<std::uint32_t>(full, 32);
    for (std::uint32_t index : {0u, 1u})
    {
        put(full, index);
        put<std::int32_t>(full, 0);
        put<std::uint32_t>(full, 4);
        for (int i = 0; i < 4; ++i)
            put(full, 0.25f * float(i));
        put<std::int32_t>(full, -1);
    }
    put<std::uint32_t>(full, 2);
    put<std::uint32_t>(full, 2);
    put<std::uint32_t>(full, 128);
    for (int i = 0; i < 2 * 2 * 128; ++i)
        put(full, 0.5f);
    return {full, std::vector<std::uint8_t>(full.begin(), full.begin() + 40)};
}
} // namespace

int main(int argc, char** argv)
{
    return vadezi::fuzz::runBoundedMutations(argc, argv, 200000, 12345, seeds());
}
#endif
