#include "platform/ChildProcess.h"

#include "platform/ProcessGuards.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <linux/sched.h>
#include <list>
#include <mutex>
#include <poll.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vadezi::platform
{
namespace
{
static_assert(lentStderr == lentStdout + 1, "the lent output is one range");

// Runs in the new process, a copy of a multi-threaded one: only calls that are safe after
// fork, up to the exec.
[[noreturn]] void becomeChild(char* const* arguments, char* const* environment)
{
    sigset_t none;
    sigemptyset(&none);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): in the forked child, which has one thread.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0)
        for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            ::dup2(null, standard);
    // The parent's other children's channels and pidfds, its sockets, its files: none of them
    // is the child's business.
    ::close_range(STDERR_FILENO + 1, lentStdout - 1, 0);
    ::close_range(lentStderr + 1, ~0U, 0);
    ::execve(arguments[0], arguments, environment);
    _exit(127);
}
} // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        return nullptr;
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    char* const* const environment = environ;

    // clone3 hands back a pidfd for the new process itself: one opened from its number
    // afterwards could name another process if the child had already ended and been reaped.
    int pidfd = -1;
    clone_args cloneArguments{};
    cloneArguments.flags = CLONE_PIDFD;
    cloneArguments.pidfd = reinterpret_cast<std::uint64_t>(&pidfd);
    cloneArguments.exit_signal = SIGCHLD;
    const auto pid = ::syscall(SYS_clone3, &cloneArguments, sizeof cloneArguments);
    if (pid < 0)
        return nullptr;
    if (pid == 0)
        becomeChild(argv.data(), environment);
    return std::unique_ptr<ChildProcess>(new ChildProcess(static_cast<pid_t>(pid), pidfd));
}

ChildProcess::ChildProcess(pid_t processId, int processFd) : pid(processId), pidfd(processFd) {}

ChildProcess::~ChildProcess()
{
    ::close(pidfd);
}

bool ChildProcess::isRunning() const
{
    return !waitForExit(std::chrono::milliseconds(0));
}

bool ChildProcess::waitForExit(std::chrono::milliseconds timeout) const
{
    // A pidfd becomes readable when its process ends.
    pollfd entry{pidfd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int result = ::poll(&entry, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        if (result > 0)
            return true;
        if (result == 0 || errno != EINTR)
            return false;
    }
}

void ChildProcess::sendSignal(int signal) const
{
    // Through syscall: Debian 12's <sys/pidfd.h> declares its functions without C linkage.
    ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
}

int ChildProcess::duplicateHandle() const
{
    return ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
}

namespace
{
// The processes being ended, watched by a thread that runs while there are any.
class ChildProcessEnder
{
public:
    using Clock = std::chrono::steady_clock;

    static ChildProcessEnder& instance()
    {
        // Never destroyed: its thread may still be running while the process exits.
        static auto* ender = new ChildProcessEnder;
        return *ender;
    }

    void add(std::unique_ptr<ChildProcess> process, std::chrono::milliseconds grace)
    {
        const std::lock_guard guard(lock);
        ending.push_back({std::move(process), Clock::now() + grace, false});
        if (!watching)
        {
            watching = true;
            std::thread([this] { watch(); }).detach();
        }
        changed.notify_all();
    }

    void finish(std::chrono::milliseconds grace)
    {
        std::unique_lock guard(lock);
        const auto latest = Clock::now() + grace;
        for (auto& each : ending)
            each.nextStep = std::min(each.nextStep, latest);
        changed.notify_all();
        changed.wait(guard, [this] { return !watching; });
    }

private:
    static constexpr std::chrono::milliseconds killDelay{1000};
    static constexpr std::chrono::milliseconds lookPeriod{20};

    struct Ending
    {
        std::unique_ptr<ChildProcess> process;
        // When it gets the next signal.
        Clock::time_point nextStep;
        bool terminated;
    };

    void watch()
    {
        std::unique_lock guard(lock);
        while (!ending.empty())
        {
            const auto now = Clock::now();
            for (auto each = ending.begin(); each != ending.end();)
            {
                if (!each->process->isRunning())
                {
                    each = ending.erase(each);
                    continue;
                }
                if (now >= each->nextStep)
                {
                    each->process->sendSignal(each->terminated ? SIGKILL : SIGTERM);
                    each->terminated = true;
                    each->nextStep = now + killDelay;
                }
                ++each;
            }
            changed.wait_for(guard, lookPeriod);
        }
        watching = false;
        changed.notify_all();
    }

    std::mutex lock;
    std::condition_variable changed;
    std::list<Ending> ending;
    bool watching = false;
};
} // namespace

void endChildProcess(std::unique_ptr<ChildProcess> process, std::chrono::milliseconds grace)
{
    if (process != nullptr)
        ChildProcessEnder::instance().add(std::move(process), grace);
}

void finishEndingChildProcesses(std::chrono::milliseconds grace)
{
    ChildProcessEnder::instance().finish(grace);
}
} // namespace vadezi::platform
