#include "platform/LoopbackPeerUser.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <vector>

// The kernel is asked through NETLINK_SOCK_DIAG only. It has answered these queries since
// Linux 3.3 and Debian's kernels always carry it (tcp_diag loads on the first query, for any
// user); where it is missing, the look-up fails and every connection counts as another user's.
// A second reader of /proc/net/tcp and tcp6 would have to follow the same exact rule for no
// system that needs it.

namespace vadezi::platform
{
namespace
{
using Address = std::array<std::uint32_t, 4>;

class NetlinkSocket
{
public:
    NetlinkSocket() : fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~NetlinkSocket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;

    int fd;
};

// 127.0.0.1 as inet_diag reports it: the first word for IPv4, ::ffff:127.0.0.1 for IPv6.
Address loopbackIn(int family)
{
    if (family == AF_INET)
        return {htonl(INADDR_LOOPBACK), 0, 0, 0};
    return {0, 0, htonl(0xffff), htonl(INADDR_LOOPBACK)};
}

Address addressOf(const __be32 (&words)[4])
{
    return {words[0], words[1], words[2], words[3]};
}

// The owners of the established TCP sockets of one address family whose local end is
// 127.0.0.1:localPort and whose remote end is 127.0.0.1:remotePort. Nothing when the kernel
// cannot be asked or its answer cannot be read whole.
std::optional<std::vector<std::uint32_t>> establishedOwners(int family, std::uint16_t localPort,
                                                            std::uint16_t remotePort)
{
    NetlinkSocket netlink;
    if (netlink.fd < 0)
        return std::nullopt;

    constexpr std::uint32_t sequence = 1;
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1u << TCP_ESTABLISHED;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return std::nullopt;

    const auto loopback = loopbackIn(family);
    const auto local = htons(localPort);
    const auto remote = htons(remotePort);
    std::vector<std::uint32_t> owners;
    // The kernel sends a dump in parts of at most 32 KiB.
    alignas(nlmsghdr) std::array<char, 65536> buffer;
    for (;;)
    {
        iovec part{buffer.data(), buffer.size()};
        msghdr received{};
        received.msg_iov = &part;
        received.msg_iovlen = 1;
        const auto size = ::recvmsg(netlink.fd, &received, 0);
        if (size <= 0 || (received.msg_flags & MSG_TRUNC) != 0)
            return std::nullopt;
        auto remaining = static_cast<unsigned>(size);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining))
        {
            if (header->nlmsg_seq != sequence)
                continue;
            if (header->nlmsg_type == NLMSG_DONE)
                return owners;
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return std::nullopt;
            const auto* socketInfo = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            const auto& id = socketInfo->id;
            if (socketInfo->idiag_family == family && socketInfo->idiag_state == TCP_ESTABLISHED &&
                id.idiag_sport == local && id.idiag_dport == remote &&
                addressOf(id.idiag_src) == loopback && addressOf(id.idiag_dst) == loopback)
                owners.push_back(socketInfo->idiag_uid);
        }
    }
}
} // namespace

std::optional<std::string> currentProcessUserId()
{
    return std::to_string(::geteuid());
}

std::optional<std::string> loopbackPeerUserId(int peerPort, int serverPort)
{
    const auto valid = [](int port) { return port > 0 && port <= 65535; };
    if (!valid(peerPort) || !valid(serverPort))
        return std::nullopt;
    std::vector<std::uint32_t> owners;
    for (const auto family : {AF_INET, AF_INET6})
    {
        const auto found = establishedOwners(family, static_cast<std::uint16_t>(peerPort),
                                             static_cast<std::uint16_t>(serverPort));
        if (!found)
            return std::nullopt;
        owners.insert(owners.end(), found->begin(), found->end());
    }
    if (owners.size() != 1)
        return std::nullopt;
    return std::to_string(owners.front());
}
} // namespace vadezi::platform
