#include "platform/ProcessGuards.h"

#include <csignal>
#include <fcntl.h>
#include <string>
#include <initializer_list>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vadezi::platform
{
namespace
{
extern "C" void exitAtOnce(int)
{
    _exit(1);
}
} // namespace

void restrictNewFilesToOwner()
{
    ::umask(077);
}

void reapChildrenAutomatically()
{
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    action.sa_flags = SA_NOCLDWAIT;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, nullptr);
}

void enterSilentCrashMode()
{
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);

    struct sigaction action{};
    action.sa_handler = exitAtOnce;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        ::sigaction(signal, &action, nullptr);
}

void shareParentOutput()
{
    const auto parent = std::to_string(::getppid());
    for (int fd : {STDOUT_FILENO, STDERR_FILENO})
    {
        const auto path = "/proc/" + parent + "/fd/" + std::to_string(fd);
        // Appending, so that a log file of the parent is never overwritten from its start.
        const int target = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (target < 0)
            continue;
        ::dup2(target, fd);
        ::close(target);
    }
}
} // namespace vadezi::platform
