#pragma once

#include <chrono>
#include <string>

namespace vadezi::platform
{
// How the calling thread came to be scheduled.
struct RealtimeGrant
{
    enum class Source
    {
        none,        // still SCHED_OTHER
        direct,      // sched_setscheduler succeeded (RLIMIT_RTPRIO or CAP_SYS_NICE allowed it)
        realtimeKit, // org.freedesktop.RealtimeKit1 on the system bus switched it for us
    };
    Source source = Source::none;
    int policy = 0; // SCHED_OTHER, SCHED_FIFO or SCHED_RR, as the kernel now reports it
    int priority = 0;
    // For a thread left at normal priority: what each way answered, for example
    // "SCHED_FIFO: Operation not permitted (RLIMIT_RTPRIO 0); RealtimeKit: not reachable (…)".
    std::string reason;
};

// Moves the calling thread to a realtime policy at `priority` (1 to 99): SCHED_FIFO directly
// when the process may do so, otherwise through RealtimeKit, which hands out SCHED_RR up to its
// own maximum priority and requires RLIMIT_RTTIME to be no larger than its own limit (it is
// lowered to that limit first). Never throws; a thread that gets neither stays where it was.
// Waits on D-Bus for at most a few seconds, so it belongs before the thread's real work.
RealtimeGrant makeCurrentThreadRealtime(int priority);

// The diagnostic line for a grant: "Realtime scheduling: SCHED_FIFO priority 5 (direct)", or
// the line that says the thread runs at normal priority.
std::string describeRealtimeGrant(const RealtimeGrant& grant);

// The kernel ends a process whose realtime thread runs longer than RLIMIT_RTTIME without
// sleeping (200 ms under RealtimeKit). Work of unbounded length on such a thread, such as
// receiving a message of tens of megabytes, calls this between steps: once the thread has run
// `runLimit` since it last slept, it sleeps a few microseconds, which starts the count anew.
inline constexpr std::chrono::milliseconds realtimeRunLimit{20};
void sleepIfRunningLong(std::chrono::nanoseconds runLimit = realtimeRunLimit);
} // namespace vadezi::platform
