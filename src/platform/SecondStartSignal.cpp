#include "platform/SecondStartSignal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace vadezi::platform
{
namespace
{
// A socket's address holds at most 107 bytes of path, less than a settings folder may take (a
// long home folder, a test's nested temporary ones). A longer path is reached through the
// folder's descriptor, which /proc/self/fd names in a few bytes; the folder stays open while
// the address is in use.
class SocketAddress
{
public:
    explicit SocketAddress(const std::string& path)
    {
        address.sun_family = AF_UNIX;
        std::string reachable = path;
        if (path.size() >= sizeof(address.sun_path))
        {
            const auto slash = path.find_last_of('/');
            if (slash == std::string::npos)
                return;
            folder = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (folder < 0)
                return;
            reachable = "/proc/self/fd/" + std::to_string(folder) + path.substr(slash);
        }
        if (path.empty() || reachable.size() >= sizeof(address.sun_path))
            return;
        std::memcpy(address.sun_path, reachable.c_str(), reachable.size() + 1);
        usable = true;
    }
    ~SocketAddress()
    {
        if (folder >= 0)
            ::close(folder);
    }
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;

    explicit operator bool() const { return usable; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
    static constexpr socklen_t size = sizeof(sockaddr_un);

private:
    sockaddr_un address{};
    int folder = -1;
    bool usable = false;
};

bool fromThisUser(int connection)
{
    ucred peer{};
    socklen_t size = sizeof(peer);
    return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
           peer.uid == ::getuid();
}

std::string failure(const char* what)
{
    return std::string(what) + ": " + std::system_category().message(errno);
}
} // namespace

std::unique_ptr<SecondStartSignal> SecondStartSignal::listen(const std::string& path,
                                                             std::function<void()> onSignal,
                                                             std::string* whyNot)
{
    const auto fail = [whyNot](std::string why) {
        if (whyNot != nullptr)
            *whyNot = std::move(why);
        return nullptr;
    };
    const SocketAddress address(path);
    if (!address)
        return fail("no socket can be made at " + path);
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening < 0)
        return fail(failure("socket"));
    // A socket left by a host that ended; the lock says that none runs now.
    ::unlink(path.c_str());
    // Made the user's alone from the start: bound under a umask that lets nobody else in.
    const mode_t previous = ::umask(0077);
    const int bound = ::bind(listening, address.get(), SocketAddress::size);
    ::umask(previous);
    if (bound != 0 || ::listen(listening, 4) != 0)
    {
        auto why = failure("bind or listen");
        ::close(listening);
        return fail(std::move(why));
    }
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    if (stop < 0)
    {
        auto why = failure("eventfd");
        ::close(listening);
        ::unlink(path.c_str());
        return fail(std::move(why));
    }
    return std::unique_ptr<SecondStartSignal>(
        new SecondStartSignal(listening, stop, path, std::move(onSignal)));
}

bool SecondStartSignal::send(const std::string& path)
{
    const SocketAddress address(path);
    if (!address)
        return false;
    const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0)
        return false;
    // The connection is the request: the listener takes it once it is queued.
    const bool queued = ::connect(connection, address.get(), SocketAddress::size) == 0;
    ::close(connection);
    return queued;
}

SecondStartSignal::SecondStartSignal(int listeningSocket, int stopEvent, std::string socketPath,
                                     std::function<void()> signalled)
    : listening(listeningSocket), stop(stopEvent), path(std::move(socketPath)),
      onSignal(std::move(signalled)), thread([this] { run(); })
{
}

SecondStartSignal::~SecondStartSignal()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop, &one, sizeof(one));
    thread.join();
    ::close(listening);
    ::close(stop);
    ::unlink(path.c_str());
}

void SecondStartSignal::run()
{
    for (;;)
    {
        std::array<pollfd, 2> waits{pollfd{stop, POLLIN, 0}, pollfd{listening, POLLIN, 0}};
        if (::poll(waits.data(), waits.size(), -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        if (waits[0].revents != 0)
            return;
        const int connection = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        // The request is the connection itself: nothing it says is read.
        const bool take = fromThisUser(connection);
        ::close(connection);
        if (take && onSignal)
            onSignal();
    }
}
} // namespace vadezi::platform
