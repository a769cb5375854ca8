#include "platform/ProcessGuards.h"

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vadezi::platform
{
namespace
{
struct FatalSignalReport
{
    std::array<char, 256> message{};
    std::size_t size = 0;
    std::size_t digitsAt = 0;
};
// Written while the report is off (fd below 0), read by the handler only while it is on.
FatalSignalReport fatalSignalReport;
std::atomic<int> fatalSignalReportFd{-1};

// Async-signal-safe: the report's one write, one write of a fixed line, then the exit.
extern "C" void exitAtOnce(int signal)
{
    if (const int fd = fatalSignalReportFd.load(); fd >= 0)
    {
        auto report = fatalSignalReport.message;
        report[fatalSignalReport.digitsAt] = char('0' + signal / 10 % 10);
        report[fatalSignalReport.digitsAt + 1] = char('0' + signal % 10);
        [[maybe_unused]] const auto sent = ::write(fd, report.data(), fatalSignalReport.size);
    }
    char line[] = "Ending on fatal signal 00\n";
    line[23] = char('0' + signal / 10 % 10);
    line[24] = char('0' + signal % 10);
    [[maybe_unused]] const auto written = ::write(2, line, sizeof line - 1);
    _exit(1);
}
} // namespace

void restrictNewFilesToOwner()
{
    ::umask(077);
}

void reapChildrenAutomatically()
{
    struct sigaction action
    {
    };
    action.sa_handler = SIG_DFL;
    action.sa_flags = SA_NOCLDWAIT;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, nullptr);
}

void disableCoreDumps()
{
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
}

void enterSilentCrashMode()
{
    struct sigaction action
    {
    };
    action.sa_handler = exitAtOnce;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        ::sigaction(signal, &action, nullptr);
}

void reportFatalSignalsTo(int fd, const std::byte* message, std::size_t size,
                          std::size_t digitsAt)
{
    fatalSignalReportFd = -1;
    if (fd < 0 || size > fatalSignalReport.message.size() || digitsAt + 2 > size)
        return;
    std::memcpy(fatalSignalReport.message.data(), message, size);
    fatalSignalReport.size = size;
    fatalSignalReport.digitsAt = digitsAt;
    fatalSignalReportFd = fd;
}

void lendOutputToChildren()
{
    ::dup2(STDOUT_FILENO, lentStdout);
    ::dup2(STDERR_FILENO, lentStderr);
}

void shareParentOutput()
{
    for (const auto& [lent, own] :
         {std::pair{lentStdout, STDOUT_FILENO}, std::pair{lentStderr, STDERR_FILENO}})
    {
        if (::fcntl(lent, F_GETFD) < 0)
            continue;
        ::dup2(lent, own);
        ::close(lent);
    }
}

namespace
{
// Calls the action with every descriptor this process has open but the one that lists them.
template<class Action>
void forEachDescriptor(Action action)
{
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr)
        return;
    const int own = dirfd(directory);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): readdir is safe on a stream that one thread reads.
    while (const auto* entry = readdir(directory))
    {
        char* end = nullptr;
        const auto fd = static_cast<int>(std::strtol(entry->d_name, &end, 10));
        if (end != entry->d_name && *end == '\0' && fd != own)
            action(fd);
    }
    closedir(directory);
}
} // namespace

void closeInheritedDescriptors()
{
    // Closing while the directory is read is safe: an entry that vanished is simply skipped.
    forEachDescriptor([](int fd) {
        if (fd > STDERR_FILENO && fd != lentStdout && fd != lentStderr)
            ::close(fd);
    });
}

} // namespace vadezi::platform
