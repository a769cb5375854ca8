#pragma once

#include "base/UniqueFunction.h"
#include "worker/BoundedTaskRing.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <cstdint>

namespace vadezi
{
// The realtime thread's event loop. Other threads hand it work through a lock-free ring of 100
// tasks and wake it with an eventfd, so that a thread handing over work never takes a lock the
// realtime thread could hold.
class RealtimeLoop
{
public:
    static constexpr std::size_t capacity = 100;

    RealtimeLoop();
    ~RealtimeLoop();

    boost::asio::io_context& context() { return io; }

    // Any thread. Waits while the ring is full, unless the loop no longer takes work, in which
    // case the task is dropped.
    void post(UniqueFunction task);
    // Any thread. Takes the task unless the ring is full; false, with the task left in place,
    // only while the ring is full and the loop still takes work.
    [[nodiscard]] bool tryPost(UniqueFunction& task);

    // Loop thread: starts taking posted work. The loop runs until stopTakingWork() and until
    // every connection and listener is gone.
    void startTakingWork();
    void stopTakingWork();

private:
    void awaitWakeUp();
    void runPosted();
    void wake();

    boost::asio::io_context io;
    BoundedTaskRing<UniqueFunction, capacity> tasks;
    boost::asio::posix::stream_descriptor wakeUp;
    std::uint64_t wakeUpCount = 0;
    std::atomic<bool> takingWork{false};
};

// The realtime loop's ring is bounded: see tryPost() in net/SafeWebsocketDeferredSend.h.
[[nodiscard]] inline bool tryPost(RealtimeLoop& loop, UniqueFunction& task)
{
    return loop.tryPost(task);
}
} // namespace vadezi
