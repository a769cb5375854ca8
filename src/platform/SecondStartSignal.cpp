#include "platform/SecondStartSignal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

namespace vadezi::platform
{
namespace
{
std::optional<sockaddr_un> addressOf(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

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
    const auto address = addressOf(path);
    if (!address)
        return fail("the path is too long for a socket: " + path);
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening < 0)
        return fail(failure("socket"));
    // A socket left by a host that ended; the lock says that none runs now.
    ::unlink(path.c_str());
    // Made the user's alone from the start: bound under a umask that lets nobody else in.
    const mode_t previous = ::umask(0077);
    const int bound =
        ::bind(listening, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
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
    const auto address = addressOf(path);
    if (!address)
        return false;
    const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0)
        return false;
    // The connection is the request: the listener takes it once it is queued.
    const bool queued =
        ::connect(connection, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0;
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
