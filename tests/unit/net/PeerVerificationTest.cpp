/*
 * Checks how a loopback server decides whether a TCP client belongs to its own user, and how it
 * makes and compares bearer tokens. The decision takes the client's address and port together with
 * the server's port, and all three have to fit one connection. Most tests connect real sockets
 * within this process; one forks a client that runs as another user and shares its local port with
 * a socket of this user. The token tests cover format, comparison and the list in which a client
 * offers the token.
 */
#include "net/PeerVerification.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

namespace vadezi
{
namespace
{
namespace asio = boost::asio;
using asio::ip::tcp;

const auto loopback = asio::ip::make_address_v4("127.0.0.1");

tcp::acceptor listenOnLoopback(asio::io_context& io)
{
    // Port 0 lets the kernel choose a free port, which callers read back from local_endpoint().
    return tcp::acceptor(io, tcp::endpoint(loopback, 0));
}

TEST(PeerVerification, RecognisesAConnectionFromThisUserOnly)
{
    asio::io_context io;
    auto acceptor = listenOnLoopback(io);
    const auto serverPort = acceptor.local_endpoint().port();
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    // The connection is already complete in the listen backlog, so accept returns without a second
    // thread.
    const auto server = acceptor.accept();
    const auto peerPort = server.remote_endpoint().port();

    EXPECT_TRUE(isSameUserPeer("127.0.0.1", peerPort, serverPort));
    EXPECT_FALSE(isSameUserPeer("::1", peerPort, serverPort));
    EXPECT_FALSE(isSameUserPeer("127.0.0.2", peerPort, serverPort));
    EXPECT_FALSE(isSameUserPeer("127.0.0.1", 0, serverPort));
    EXPECT_FALSE(isSameUserPeer("127.0.0.1", peerPort, 0));

    // The right client port, but a connection to another server.
    auto elsewhere = listenOnLoopback(io);
    EXPECT_FALSE(isSameUserPeer("127.0.0.1", peerPort, elsewhere.local_endpoint().port()));
    // The temporary acceptor closes at the end of this statement, which leaves a port number that
    // no socket of this test uses.
    const auto freePort = listenOnLoopback(io).local_endpoint().port();
    EXPECT_FALSE(isSameUserPeer("127.0.0.1", freePort, serverPort));
}

// A client on an IPv6 socket reaches an IPv4 server through the v4-mapped address; the server
// sees it as 127.0.0.1, and its socket is only in the kernel's IPv6 table.
TEST(PeerVerification, FindsAnIpv6ClientWithAV4MappedAddress)
{
    asio::io_context io;
    auto acceptor = listenOnLoopback(io);
    const auto serverPort = acceptor.local_endpoint().port();
    tcp::socket client(io);
    client.connect(tcp::endpoint(asio::ip::make_address_v6("::ffff:127.0.0.1"), serverPort));
    // Makes sure that the client really is an IPv6 socket; with an IPv4 one the test would pass
    // without touching the IPv6 table.
    ASSERT_TRUE(client.local_endpoint().address().is_v6());
    const auto server = acceptor.accept();
    ASSERT_EQ(server.remote_endpoint().address().to_string(), "127.0.0.1");

    EXPECT_TRUE(isSameUserPeer("127.0.0.1", server.remote_endpoint().port(), serverPort));
}

// A process of another user, connected to a server from 127.0.0.1 on a port that allows
// sharing it. It holds its connection until destroyed.
class OtherUsersClient
{
public:
    static constexpr uid_t nobody = 65534;
    static constexpr gid_t nogroup = 65534;

    // Two pipes link parent and child: report brings back the child's local port, and hold keeps
    // the child alive until the parent closes its end. The constructor returns only once the port
    // or a failure is known.
    explicit OtherUsersClient(std::uint16_t serverPort)
    {
        int report[2];
        int hold[2];
        // After a failure here pid and release are still -1 and localPort is 0, so the destructor
        // has nothing to do and the test sees the failure in the port.
        if (::pipe(report) != 0 || ::pipe(hold) != 0)
            return;
        pid = ::fork();
        if (pid == 0)
        {
            ::close(report[0]);
            ::close(hold[1]);
            std::uint16_t port = 0;
            // The groups go first and the user last, because a process that has given up root may
            // no longer change its groups.
            if (::setgroups(0, nullptr) == 0 && ::setresgid(nogroup, nogroup, nogroup) == 0 &&
                ::setresuid(nobody, nobody, nobody) == 0)
                port = connectSharing(serverPort);
            (void)!::write(report[1], &port, sizeof port);
            char ignored;
            (void)!::read(hold[0], &ignored, 1);
            // The read before this returns when the parent closes its end of hold. _exit skips the
            // exit handlers and stream buffers inherited from the parent, which must not run or be
            // flushed a second time.
            _exit(0);
        }
        ::close(report[1]);
        ::close(hold[0]);
        release = hold[1];
        // The child writes 0 if any step failed, and a child that died early leaves the pipe at
        // its end. Both cases end as localPort 0.
        if (::read(report[0], &localPort, sizeof localPort) != sizeof localPort)
            localPort = 0;
        ::close(report[0]);
    }

    ~OtherUsersClient()
    {
        // Closing has to come before waitpid: the child sits in its read until then, and the wait
        // would never end.
        if (release >= 0)
            ::close(release);
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
    }

    // A copy would close the same descriptor and wait for the same process twice.
    OtherUsersClient(const OtherUsersClient&) = delete;
    OtherUsersClient& operator=(const OtherUsersClient&) = delete;

    std::uint16_t localPort = 0;

private:
    // System calls only: this runs in a forked child of a threaded process.
    static std::uint16_t connectSharing(std::uint16_t serverPort)
    {
        const auto fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The option must be set before bind, and the socket that shares the port later needs it
        // as well. Binding to port 0 picks a port, and getsockname puts its number into address.
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return 0;
        // Saved now because address is about to be reused for the server's end. On success the
        // socket stays open until the process exits, which keeps the connection up.
        const auto localPort = ntohs(address.sin_port);
        address.sin_port = htons(serverPort);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return 0;
        return localPort;
    }

    pid_t pid = -1;
    int release = -1;
};

// Another user connects from a local port that one of this user's sockets shares: a socket
// connected to somewhere else, or one listening there. Only the other user's socket is the
// connection the server accepted.
TEST(PeerVerification, RefusesAnotherUserWhoseLocalPortOneOfOursShares)
{
    // Only root can switch the forked child to another user.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";

    enum class Ours
    {
        connectedElsewhere,
        listening
    };
    for (const auto ours : {Ours::connectedElsewhere, Ours::listening})
    {
        SCOPED_TRACE(ours == Ours::listening ? "listening" : "connected elsewhere");
        asio::io_context io;
        auto acceptor = listenOnLoopback(io);
        const auto serverPort = acceptor.local_endpoint().port();
        // Has to exist before accept, which would otherwise wait for a client that never comes.
        const OtherUsersClient other(serverPort);
        ASSERT_NE(other.localPort, 0);
        const auto server = acceptor.accept();
        const auto peerPort = server.remote_endpoint().port();
        // Confirms that the accepted connection is the other user's, not some other local client.
        ASSERT_EQ(peerPort, other.localPort);

        const tcp::endpoint sharedEnd(loopback, peerPort);
        // These sockets are declared outside the branches so that whichever is used stays open
        // while the peer is checked.
        auto elsewhere = listenOnLoopback(io);
        tcp::acceptor listener(io);
        tcp::socket connected(io);
        if (ours == Ours::listening)
        {
            listener.open(tcp::v4());
            listener.set_option(asio::socket_base::reuse_address(true));
            listener.bind(sharedEnd);
            listener.listen();
        }
        else
        {
            connected.open(tcp::v4());
            connected.set_option(asio::socket_base::reuse_address(true));
            connected.bind(sharedEnd);
            connected.connect(elsewhere.local_endpoint());
        }

        // A socket of this user does have peerPort as its local port, so a search by that port
        // alone would wrongly say yes. The remote end has to match too.
        EXPECT_FALSE(isSameUserPeer("127.0.0.1", peerPort, serverPort));
    }
}

TEST(PeerVerification, MakesDistinctHexadecimalTokens)
{
    const auto first = generateBearerToken();
    const auto second = generateBearerToken();
    // 64 digits stand for 32 bytes. regex_match must cover the whole string, so extra characters
    // fail.
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}"))) << first;
    EXPECT_NE(first, second);

    EXPECT_TRUE(equalsInConstantTime(first, first));
    EXPECT_FALSE(equalsInConstantTime(first, second));
    // 63 characters against 64: a difference in length is a mismatch, not a comparison of the
    // common part.
    EXPECT_FALSE(equalsInConstantTime(first, first.substr(1)));
    EXPECT_TRUE(equalsInConstantTime("", ""));
}
TEST(PeerVerification, TheTokenIsOfferedOnlyAsAWholeNameBesideAccessToken)
{
    const std::string token(64, 'f');
    // Entries are separated by commas, blanks and tabs around them are ignored and empty ones
    // skipped. Both names must be there, in either order. A token with one character more or less
    // is a different name, and a space alone does not separate two entries.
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
