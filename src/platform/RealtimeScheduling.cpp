/*
 * Tries up to three ways to make the calling thread realtime: the kernel at the priority asked
 * for, the kernel again at a lower RLIMIT_RTPRIO value, then RealtimeKit over D-Bus. After each
 * success the policy and priority are read back from the kernel, so the grant shows what is in
 * force rather than what was requested. Refusals travel as text and are joined into the grant's
 * reason when nothing worked. sleepIfRunningLong is separate and keeps its own state for each
 * thread.
 */
#include "platform/RealtimeScheduling.h"

#include "platform/DBusHandles.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace vadezi::platform
{
namespace
{
constexpr const char* realtimeKitService = "org.freedesktop.RealtimeKit1";
constexpr const char* realtimeKitPath = "/org/freedesktop/RealtimeKit1";
// Counts for each call. One grant makes three in turn, two properties and the request itself, so
// they can block for about 3 seconds together.
constexpr int busTimeoutMs = 1000;

using Bus = dbus::Connection;
using dbus::Message;

pid_t currentThreadId()
{
    // The kernel's own thread id, which the sched_* calls and RealtimeKit take; a pthread_t would
    // mean nothing to them.
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Processes this thread starts (a plug-in's helper, say) begin at normal priority again.
// Returns the error's text when the kernel refuses.
std::optional<std::string> setDirectly(pid_t thread, int priority)
{
    sched_param parameters{};
    parameters.sched_priority = priority;
    if (::sched_setscheduler(thread, SCHED_FIFO | SCHED_RESET_ON_FORK, &parameters) == 0)
        return std::nullopt;
    return std::error_code(errno, std::generic_category()).message();
}

std::string limitText(rlim_t value)
{
    // RLIM_INFINITY is the largest rlim_t, so without this case it would read as a huge number.
    return value == RLIM_INFINITY ? "unlimited" : std::to_string(value);
}

// A private connection, so that closing it cannot disturb anyone else's, and one whose loss
// never ends the process (libdbus's default for bus connections).
Bus connectSystemBus(std::string& failure)
{
    dbus::Error error;
    Bus bus(dbus_bus_get_private(DBUS_BUS_SYSTEM, &error.error));
    if (bus != nullptr)
        dbus_connection_set_exit_on_disconnect(bus.get(), false);
    else
        failure = error.text();
    return bus;
}

// The reply, or nothing with the error's name and text in `failure`.
Message call(DBusConnection* bus, Message request, std::string& failure)
{
    if (request == nullptr)
    {
        failure = "out of memory";
        return nullptr;
    }
    dbus::Error error;
    Message reply(
        dbus_connection_send_with_reply_and_block(bus, request.get(), busTimeoutMs, &error.error));
    if (reply == nullptr)
        failure = std::string(error.error.name != nullptr ? error.error.name : "error") + ": " +
                  error.text();
    return reply;
}

// One of RealtimeKit's integer properties (int32 or int64 in its versions so far).
std::optional<std::int64_t> realtimeKitProperty(DBusConnection* bus, const char* name,
                                                std::string& failure)
{
    Message request(dbus_message_new_method_call(realtimeKitService, realtimeKitPath,
                                                 "org.freedesktop.DBus.Properties", "Get"));
    if (request == nullptr)
        return std::nullopt;
    // libdbus takes a string argument as the address of a char pointer, hence the local variable.
    // The interface has the same name as the service.
    const char* interfaceName = realtimeKitService;
    if (!dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &interfaceName, DBUS_TYPE_STRING,
                                  &name, DBUS_TYPE_INVALID))
        return std::nullopt;
    const auto reply = call(bus, std::move(request), failure);
    DBusMessageIter arguments;
    if (reply == nullptr || !dbus_message_iter_init(reply.get(), &arguments) ||
        dbus_message_iter_get_arg_type(&arguments) != DBUS_TYPE_VARIANT)
        return std::nullopt;
    DBusMessageIter variant;
    // Properties.Get wraps its result in a variant, so the integer lies one level further in.
    dbus_message_iter_recurse(&arguments, &variant);
    switch (dbus_message_iter_get_arg_type(&variant))
    {
    case DBUS_TYPE_INT32:
    {
        dbus_int32_t value = 0;
        dbus_message_iter_get_basic(&variant, &value);
        return value;
    }
    case DBUS_TYPE_INT64:
    {
        dbus_int64_t value = 0;
        dbus_message_iter_get_basic(&variant, &value);
        return value;
    }
    default:
        // Leaves `failure` as it was; if that is empty, setThroughRealtimeKit reports "unexpected
        // properties".
        return std::nullopt;
    }
}

// RealtimeKit refuses a process whose realtime CPU time is unlimited or above its own limit; a
// thread that then spins longer than that without sleeping gets SIGXCPU, then SIGKILL.
void limitRealtimeTime(std::int64_t maxMicroseconds)
{
    rlimit limit{};
    if (maxMicroseconds <= 0 || ::getrlimit(RLIMIT_RTTIME, &limit) != 0)
        return;
    const auto most = static_cast<rlim_t>(maxMicroseconds);
    // Only ever lowers the hard limit, as an unprivileged process cannot raise it again. With a
    // maximum of 200000, an unlimited hard limit becomes 200000 and one of 100000 stays. The soft
    // limit then takes the same value, even if it was lower before.
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > most)
        limit.rlim_max = most;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_RTTIME, &limit);
}

// Returns the priority RealtimeKit granted, or nothing with why in `failure`.
std::optional<int> setThroughRealtimeKit(pid_t thread, int priority, std::string& failure)
{
    std::string error;
    const auto bus = connectSystemBus(error);
    if (bus == nullptr)
    {
        failure = "the system bus is not reachable (" + error + ")";
        return std::nullopt;
    }
    const auto maxPriority = realtimeKitProperty(bus.get(), "MaxRealtimePriority", error);
    const auto maxTime = realtimeKitProperty(bus.get(), "RTTimeUSecMax", error);
    if (!maxPriority.has_value() || !maxTime.has_value())
    {
        failure = "not available (" + (error.empty() ? "unexpected properties" : error) + ")";
        return std::nullopt;
    }
    // Comes before the time limit is touched, so giving up here leaves the process's limits as
    // they were.
    if (*maxPriority < 1)
    {
        failure = "grants no realtime priority (MaxRealtimePriority " +
                  std::to_string(*maxPriority) + ")";
        return std::nullopt;
    }
    // Has to precede the request, because RealtimeKit checks the limit when it decides. The limit
    // belongs to the whole process and stays lowered even if the request is then refused.
    limitRealtimeTime(*maxTime);

    // Compared as 64-bit values, so the cast only sees a number no larger than `priority`. Asking
    // for 50 where the maximum is 20 requests 20.
    const auto granted = static_cast<int>(std::min<std::int64_t>(priority, *maxPriority));
    Message request(dbus_message_new_method_call(realtimeKitService, realtimeKitPath,
                                                 realtimeKitService, "MakeThreadRealtime"));
    // The widths must match the type codes passed below, since libdbus reads the values through
    // untyped pointers.
    const dbus_uint64_t threadId = static_cast<dbus_uint64_t>(thread);
    const dbus_uint32_t threadPriority = static_cast<dbus_uint32_t>(granted);
    if (request == nullptr ||
        !dbus_message_append_args(request.get(), DBUS_TYPE_UINT64, &threadId, DBUS_TYPE_UINT32,
                                  &threadPriority, DBUS_TYPE_INVALID))
    {
        failure = "out of memory";
        return std::nullopt;
    }
    const auto reply = call(bus.get(), std::move(request), error);
    if (reply == nullptr || dbus_message_get_type(reply.get()) != DBUS_MESSAGE_TYPE_METHOD_RETURN)
    {
        failure = "refused (" + (error.empty() ? "no reply" : error) + ")";
        return std::nullopt;
    }
    return granted;
}

// What the kernel now says about the thread.
RealtimeGrant currentSchedule(pid_t thread, RealtimeGrant::Source source)
{
    RealtimeGrant grant;
    const int policy = ::sched_getscheduler(thread);
    sched_param parameters{};
    if (policy < 0 || ::sched_getparam(thread, &parameters) != 0)
        return grant;
    // The kernel reports the reset flag as part of the policy; left in, a SCHED_FIFO thread would
    // match neither comparison below.
    grant.policy = policy & ~SCHED_RESET_ON_FORK;
    grant.priority = parameters.sched_priority;
    const bool realtime = grant.policy == SCHED_FIFO || grant.policy == SCHED_RR;
    // The caller's source counts only if the thread really has a realtime policy now; otherwise
    // the grant says none.
    grant.source = realtime ? source : RealtimeGrant::Source::none;
    return grant;
}
} // namespace

RealtimeGrant makeCurrentThreadRealtime(int priority)
{
    // Linux accepts 1 to 99 for SCHED_FIFO, so 0 becomes 1 and 120 becomes 99.
    priority = std::clamp(priority, 1, 99);
    const auto thread = currentThreadId();
    // Holds the error text, so a value here means failure and an empty optional means success.
    auto refused = setDirectly(thread, priority);
    if (!refused.has_value())
        return currentSchedule(thread, RealtimeGrant::Source::direct);
    std::string direct = "SCHED_FIFO: " + *refused;
    // RLIMIT_RTPRIO may allow a lower priority than the one asked for.
    rlimit allowed{};
    if (::getrlimit(RLIMIT_RTPRIO, &allowed) == 0)
    {
        direct += " (RLIMIT_RTPRIO " + limitText(allowed.rlim_cur) + ")";
        // Asked for 50 under a limit of 20, this tries again at 20. A limit of 0 allows no
        // priority at all, and one at or above `priority`, unlimited included, was not what stood
        // in the way.
        if (allowed.rlim_cur >= 1 && allowed.rlim_cur < static_cast<rlim_t>(priority))
        {
            refused = setDirectly(thread, static_cast<int>(allowed.rlim_cur));
            if (!refused.has_value())
                return currentSchedule(thread, RealtimeGrant::Source::direct);
            direct += ", at " + limitText(allowed.rlim_cur) + ": " + *refused;
        }
    }
    std::string realtimeKit;
    // Asks for the full priority again, not the reduced one, since RealtimeKit applies its own
    // maximum.
    if (setThroughRealtimeKit(thread, priority, realtimeKit).has_value())
        return currentSchedule(thread, RealtimeGrant::Source::realtimeKit);
    auto grant = currentSchedule(thread, RealtimeGrant::Source::none);
    grant.reason = direct + "; RealtimeKit: " + realtimeKit;
    return grant;
}

std::string describeRealtimeGrant(const RealtimeGrant& grant)
{
    if (grant.source == RealtimeGrant::Source::none)
        return "Realtime scheduling is not available; the audio thread runs at normal priority";
    // currentSchedule sets a source other than none only for SCHED_FIFO and SCHED_RR, so two names
    // are enough.
    const char* policy = grant.policy == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_RR";
    const char* source =
        grant.source == RealtimeGrant::Source::direct ? "direct" : "through RealtimeKit";
    return std::string("Realtime scheduling: ") + policy + " priority " +
           std::to_string(grant.priority) + " (" + source + ")";
}

void sleepIfRunningLong(std::chrono::nanoseconds runLimit)
{
    // The kernel's count restarts whenever the thread wakes from a sleep; a voluntary switch
    // seen since the last call stands for such a sleep, and the run is counted from there.
    thread_local long switchesSeen = -1;
    // The thread's CPU time when the current run was first noticed, not a wall-clock time.
    thread_local std::chrono::nanoseconds runStart{};
    timespec cpu{};
    rusage usage{};
    // CPU time leaves out the time spent preempted. If either reading fails, the call returns
    // without sleeping.
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) != 0 ||
        ::getrusage(RUSAGE_THREAD, &usage) != 0)
        return;
    const auto now = std::chrono::seconds(cpu.tv_sec) + std::chrono::nanoseconds(cpu.tv_nsec);
    // Also true on a thread's first call, as no count equals -1, so that call only starts a run.
    if (usage.ru_nvcsw != switchesSeen)
    {
        switchesSeen = usage.ru_nvcsw;
        runStart = now;
        return;
    }
    // With a limit of 20 ms and a run noticed at 5 ms of CPU time, a call at 18 ms returns here
    // and one at 26 ms goes on to sleep.
    if (now - runStart < runLimit)
        return;
    // Ten microseconds. The sleep is itself a voluntary switch, so the next call sees a new count
    // and restarts the run; runStart needs no reset here.
    const timespec pause{0, 10'000};
    ::nanosleep(&pause, nullptr);
}
} // namespace vadezi::platform
