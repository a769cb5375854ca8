#include "platform/ProcessGuards.h"

#include <csignal>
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
} // namespace vadezi::platform
