// Feeds arbitrary bytes to the servers' upgrade request path: Beast's request parser with the
// limits a connection sets, then the checks made on a parsed request (is it an upgrade, is its
// origin allowed, does it offer the worker's token). With clang's -fsanitize=fuzzer this is a
// libFuzzer target; otherwise main() runs a bounded, reproducible mutation loop over valid
// requests, for the test suite under AddressSanitizer and UndefinedBehaviorSanitizer.
#include "net/AllowedOrigins.h"
#include "net/PeerVerification.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    http::request_parser<http::string_body> parser;
    parser.body_limit(0);
    // The first byte chooses how the bytes are cut into reads.
    const std::size_t step = size > 0 ? 1 + data[0] % 97 : 1;
    boost::beast::error_code error;
    for (std::size_t offset = size > 0 ? 1 : 0; offset < size && !error && !parser.is_done();)
    {
        const auto piece = std::min(step, size - offset);
        const auto used = parser.put(boost::asio::buffer(data + offset, piece), error);
        if (error == http::error::need_more)
        {
            error = {};
            if (used == 0 && piece == size - offset)
                break;
        }
        offset += used == 0 ? piece : used;
    }
    if (!parser.is_header_done())
        return 0;
    const auto& request = parser.get();
    int accepted = boost::beast::websocket::is_upgrade(request) ? 1 : 0;
    accepted += vadezi::isAllowedOrigin(std::string_view(request[http::field::origin])) ? 1 : 0;
    const auto protocols = request[http::field::sec_websocket_protocol];
    accepted += vadezi::offersBearerToken(std::string_view(protocols.data(), protocols.size()),
                                          std::string(64, 'a'))
                    ? 1
                    : 0;
    return accepted > 3 ? 1 : 0;
}

#ifndef VADEZI_LIBFUZZER
#include "BoundedMutationRun.h"

int main(int argc, char** argv)
{
    const std::string token(64, 'a');
    std::vector<std::vector<std::uint8_t>> seeds;
    for (const std::string& request :
         {"\x07GET / HTTP/1.1\r\nHost: 127.0.0.1:9020\r\nUpgrade: websocket\r\n"
          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Version: 13\r\nOrigin: https://app.nimbrel.example\r\n"
          "Sec-WebSocket-Protocol: access_token, " +
              token + "\r\n\r\n",
          std::string("\x30GET /x HTTP/1.0\r\nUpgrade: WebSocket\r\nConnection: keep-alive, "
                      "upgrade\r\nSec-WebSocket-Version: 13\r\nContent-Length: 5\r\n"
                      "Origin: http://localhost:3002\r\n\r\nhello"),
          std::string(
              "\x01POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")})
        seeds.emplace_back(request.begin(), request.end());
    return vadezi::fuzz::runBoundedMutations(argc, argv, 50000, 2718281, seeds);
}
#endif
