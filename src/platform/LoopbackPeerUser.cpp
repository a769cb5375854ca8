#include "platform/LoopbackPeerUser.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vadezi::platform
{
namespace
{
constexpr std::uint32_t allTcpStates = 0xFFFFFFFFu;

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

struct NetlinkAnswer
{
    bool answered = false;
    std::optional<std::string> uid;
};

// Asks the kernel for the IPv4 TCP socket bound to 127.0.0.1:localPort.
NetlinkAnswer queryNetlink(int localPort)
{
    NetlinkSocket netlink;
    if (netlink.fd < 0)
        return {};

    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = allTcpStates;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return {};

    const auto loopback = htonl(INADDR_LOOPBACK);
    const auto port = htons(static_cast<std::uint16_t>(localPort));
    std::array<char, 32768> buffer;
    for (;;)
    {
        const auto received = ::recv(netlink.fd, buffer.data(), buffer.size(), 0);
        if (received <= 0)
            return {};
        auto remaining = static_cast<unsigned>(received);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining))
        {
            if (header->nlmsg_type == NLMSG_DONE)
                return {true, std::nullopt};
            if (header->nlmsg_type == NLMSG_ERROR)
                return {};
            const auto* socketInfo = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            if (socketInfo->id.idiag_sport == port && socketInfo->id.idiag_src[0] == loopback)
                return {true, std::to_string(socketInfo->idiag_uid)};
        }
    }
}

// The same table in text form, where netlink socket diagnostics are not available.
std::optional<std::string> queryProcNet(int localPort)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
            continue;
        const auto colon = local.find(':');
        if (colon == std::string::npos)
            continue;
        // Addresses are the raw 32-bit value in host byte order, printed in hexadecimal.
        const auto address =
            static_cast<std::uint32_t>(std::stoul(local.substr(0, colon), nullptr, 16));
        const auto port = std::stoi(local.substr(colon + 1), nullptr, 16);
        if (address == htonl(INADDR_LOOPBACK) && port == localPort)
            return uid;
    }
    return std::nullopt;
}
} // namespace

std::optional<std::string> currentProcessUserId()
{
    return std::to_string(::geteuid());
}

std::optional<std::string> loopbackPeerUserId(int localPort)
{
    if (localPort <= 0 || localPort > 65535)
        return std::nullopt;
    auto answer = queryNetlink(localPort);
    if (answer.answered)
        return answer.uid;
    return queryProcNet(localPort);
}
} // namespace vadezi::platform
