// What waking one process per plug-in costs on this machine, with nothing else to do: N
// processes each sleep on a wake FIFO (platform/WakeFifo.h, as a group's members do), and each
// period the parent wakes every one and waits until all have woken it back, as a group's thread
// does. The baseline is the same with N threads of one process, which switch without changing
// address space. It gives the floor under a group's periods per second at N workers, and the
// CPU one member's wake-up takes (the parent's share included), to read the group benchmarks
// against. Every sleeper runs at the realtime priority of a worker's audio thread where the
// system allows it.
//
//   build/bench/vadezi-bench-wake-floor [members, default 32] [seconds per run, default 3]

#include "platform/WakeFifo.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using namespace vadezi::platform;
using Clock = std::chrono::steady_clock;

constexpr int workerPriority = 5;

void becomeRealtime()
{
    sched_param parameters{};
    parameters.sched_priority = workerPriority;
    ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &parameters); // best effort
}

void sleepOn(int fd)
{
    pollfd wait{fd, POLLIN, 0};
    while (::poll(&wait, 1, -1) < 0)
    {
    }
}

// A member: sleeps until woken, answers each wake-up; a wake-up of value 0 ends it.
void serve(int wakeFd, int doneFd)
{
    becomeRealtime();
    for (;;)
    {
        sleepOn(wakeFd);
        char byte = 1;
        if (::read(wakeFd, &byte, 1) == 1 && byte == 0)
            return;
        wake_fifo::wake(doneFd);
    }
}

double cpuSeconds(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) {
        return double(t.tv_sec) + double(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Result
{
    double periodsPerSecond = 0;
    double cpuMicrosecondsPerMember = 0;
};

class Run
{
public:
    Run(const std::filesystem::path& directory, int members) : count(members)
    {
        const auto fifo = [&directory](const std::string& name) {
            const auto path = (directory / name).string();
            wake_fifo::make(path);
            return wake_fifo::open(path);
        };
        for (int i = 0; i < members; ++i)
            wakeFds.push_back(fifo("wake" + std::to_string(i)));
        doneFd = fifo("done");
    }
    ~Run()
    {
        for (const int fd : wakeFds)
            ::close(fd);
        ::close(doneFd);
    }

    Result measure(bool processes, double seconds)
    {
        std::vector<std::thread> threads;
        for (const int fd : wakeFds)
        {
            if (!processes)
                threads.emplace_back(serve, fd, doneFd);
            else if (::fork() == 0)
            {
                serve(fd, doneFd);
                ::_exit(0);
            }
        }
        becomeRealtime();
        const double cpuBefore = cpuSeconds(RUSAGE_SELF);
        long periods = 0;
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration<double>(seconds);
        while (Clock::now() < end)
        {
            for (const int fd : wakeFds)
                wake_fifo::wake(fd);
            for (int answered = 0; answered < count;)
            {
                sleepOn(doneFd);
                answered += wake_fifo::drain(doneFd);
            }
            ++periods;
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        for (const int fd : wakeFds)
        {
            const char stop = 0;
            (void)::write(fd, &stop, 1);
        }
        for (auto& thread : threads)
            thread.join();
        while (::wait(nullptr) > 0)
        {
        }
        // Threads count in the process's own time, children once they are waited for; the few
        // milliseconds of starting and ending them are left in.
        const double cpu =
            cpuSeconds(RUSAGE_SELF) - cpuBefore + cpuSeconds(RUSAGE_CHILDREN) - childCpu;
        childCpu = cpuSeconds(RUSAGE_CHILDREN);
        return {double(periods) / elapsed, cpu * 1e6 / double(periods) / count};
    }

private:
    const int count;
    std::vector<int> wakeFds;
    int doneFd = -1;
    double childCpu = cpuSeconds(RUSAGE_CHILDREN);
};
} // namespace

int main(int argc, char** argv)
{
    const int members = argc > 1 ? std::atoi(argv[1]) : 32;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    if (members < 1 || members > 1000 || !(seconds > 0))
    {
        std::fprintf(stderr, "usage: vadezi-bench-wake-floor [members 1-1000] [seconds]\n");
        return 2;
    }
    char pattern[] = "/tmp/vadezi-wake-floor-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
    {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path directory = pattern;
    int status = 0;
    try
    {
        Run run(directory, members);
        const auto threads = run.measure(false, seconds);
        const auto processes = run.measure(true, seconds);
        std::printf("%d members woken once per period through wake FIFOs, %.0f s each, %u CPUs:\n",
                    members, seconds, std::max(1u, std::thread::hardware_concurrency()));
        std::printf("  threads of one process: %8.0f periods/s, %5.1f us of CPU per member\n",
                    threads.periodsPerSecond, threads.cpuMicrosecondsPerMember);
        std::printf("  one process each:       %8.0f periods/s, %5.1f us of CPU per member\n",
                    processes.periodsPerSecond, processes.cpuMicrosecondsPerMember);
        std::printf("  ratio (processes / threads): %.2f\n",
                    processes.periodsPerSecond / threads.periodsPerSecond);
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "%s\n", error.what());
        status = 1;
    }
    std::filesystem::remove_all(directory);
    return status;
}
