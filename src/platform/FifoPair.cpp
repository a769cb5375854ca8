#include "platform/FifoPair.h"

#include "platform/ProcessGuards.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vadezi::platform
{
namespace
{
using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A write to a FIFO whose reader has gone raises SIGPIPE; the writer learns of it from EPIPE
// instead. A handler rather than SIG_IGN, which programs we start would inherit.
void noteBrokenPipes()
{
    static const bool installed = [] {
        struct sigaction action
        {
        };
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        return ::sigaction(SIGPIPE, &action, nullptr) == 0;
    }();
    (void)installed;
}
} // namespace

FifoPair::FifoPair() : stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    noteBrokenPipes();
}

FifoPair::~FifoPair()
{
    if (reportsFatalSignals)
        reportFatalSignalsTo(-1, nullptr, 0, 0);
    for (const int fd : {readFd, ownWriterFd, stopFd, writeFd})
        if (fd >= 0)
            ::close(fd);
    if (!madePath.empty())
    {
        ::unlink((madePath + "_in").c_str());
        ::unlink((madePath + "_out").c_str());
    }
}

bool FifoPair::create(const std::string& path)
{
    const auto in = path + "_in";
    const auto out = path + "_out";
    if (::mkfifo(in.c_str(), 0600) != 0)
        return false;
    if (::mkfifo(out.c_str(), 0600) != 0)
    {
        ::unlink(in.c_str());
        return false;
    }
    madePath = path;
    writePath = out;
    return openReadingEnd(in);
}

bool FifoPair::open(const std::string& path)
{
    writePath = path + "_in";
    return openReadingEnd(path + "_out");
}

bool FifoPair::openReadingEnd(const std::string& fifo)
{
    struct stat status
    {
    };
    // Never anything but a FIFO: a file planted under the name is not read.
    readFd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (readFd < 0 || ::fstat(readFd, &status) != 0 || !S_ISFIFO(status.st_mode))
        return false;
    ownWriterFd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return ownWriterFd >= 0 && stopFd >= 0;
}

std::size_t FifoPair::read(std::byte* buffer, std::size_t size)
{
    for (;;)
    {
        std::array<pollfd, 2> waits{pollfd{readFd, POLLIN, 0}, pollfd{stopFd, POLLIN, 0}};
        if (::poll(waits.data(), waits.size(), -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return 0;
        }
        if (waits[1].revents != 0)
            return 0;
        const auto count = ::read(readFd, buffer, size);
        if (count > 0)
            return static_cast<std::size_t>(count);
        if (count < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        return 0;
    }
}

bool FifoPair::write(const std::byte* data, std::size_t size, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::lock_guard guard(writeLock);
    if (!openWritingEnd(deadline, {}))
        return false;
    while (size > 0)
    {
        const auto count = ::write(writeFd, data, size);
        if (count > 0)
        {
            data += count;
            size -= static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd room{writeFd, POLLOUT, 0};
        const int left = millisecondsLeft(deadline);
        if (left == 0 || (::poll(&room, 1, left) < 0 && errno != EINTR))
            return false;
    }
    return true;
}

bool FifoPair::waitForReader(int timeoutMs, const std::function<bool()>& stillThere)
{
    const std::lock_guard guard(writeLock);
    return openWritingEnd(Clock::now() + std::chrono::milliseconds(timeoutMs), stillThere);
}

bool FifoPair::openWritingEnd(Clock::time_point deadline, const std::function<bool()>& stillThere)
{
    // The other end's reading end may not be open yet (a child that is still starting): a
    // FIFO opens for writing only once it has a reader.
    while (writeFd < 0)
    {
        writeFd = ::open(writePath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writeFd >= 0)
        {
            struct stat status
            {
            };
            if (::fstat(writeFd, &status) == 0 && S_ISFIFO(status.st_mode))
                break;
            ::close(writeFd);
            writeFd = -1;
            return false;
        }
        if (errno != ENXIO || millisecondsLeft(deadline) == 0 || (stillThere && !stillThere()))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool FifoPair::reportFatalSignals(const std::byte* frame, std::size_t size, std::size_t digitsAt)
{
    const std::lock_guard guard(writeLock);
    if (writeFd < 0)
        return false;
    reportFatalSignalsTo(writeFd, frame, size, digitsAt);
    reportsFatalSignals = true;
    return true;
}

void FifoPair::stop()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stopFd, &one, sizeof one);
}
} // namespace vadezi::platform
