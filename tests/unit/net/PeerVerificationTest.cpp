#include "net/PeerVerification.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <regex>

namespace vadezi
{
namespace
{
TEST(PeerVerification, RecognisesAConnectionFromThisUserOnly)
{
    namespace asio = boost::asio;
    using asio::ip::tcp;
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    const auto server = acceptor.accept();
    const auto peerPort = server.remote_endpoint().port();

    EXPECT_TRUE(isSameUserPeer("127.0.0.1", peerPort));
    EXPECT_FALSE(isSameUserPeer("::1", peerPort));
    EXPECT_FALSE(isSameUserPeer("127.0.0.2", peerPort));
    EXPECT_FALSE(isSameUserPeer("127.0.0.1", 0));

    const auto freePort = [&] {
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        return probe.local_endpoint().port();
    }();
    EXPECT_FALSE(isSameUserPeer("127.0.0.1", freePort));
}

TEST(PeerVerification, MakesDistinctHexadecimalTokens)
{
    const auto first = generateBearerToken();
    const auto second = generateBearerToken();
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}"))) << first;
    EXPECT_NE(first, second);

    EXPECT_TRUE(equalsInConstantTime(first, first));
    EXPECT_FALSE(equalsInConstantTime(first, second));
    EXPECT_FALSE(equalsInConstantTime(first, first.substr(1)));
    EXPECT_TRUE(equalsInConstantTime("", ""));
}
TEST(PeerVerification, TheTokenIsOfferedOnlyAsAWholeNameBesideAccessToken)
{
    const std::string token(64, 'f');
    const std::pair<std::string, bool> cases[] = {
        {"access_token, " + token, true},
        {token + ",access_token", true},
        {"chat, access_token,\t " + token, true},
        {"access_token, " + token + "f", false},
        {"access_token, " + token.substr(1), false},
        {"access_token " + token, false},
        {token, false},
        {"access_token", false},
        {"", false},
        {"access_token, , " + token + ",", true},
    };
    for (const auto& [header, offered] : cases)
        EXPECT_EQ(offersBearerToken(header, token), offered) << header;
}
} // namespace
} // namespace vadezi
