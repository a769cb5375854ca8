#pragma once

#include "base/UniqueFunction.h"
#include "worker/BoundedTaskRing.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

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

    // Any thread. Waits only while the ring is full.
    void post(UniqueFunction task);

    // Loop thread: starts taking posted work. The loop runs until stopTakingWork() and until
    // every connection and listener is gone.
    void startTakingWork();
    void stopTakingWork();

private:
    void awaitWakeUp();
    void runPosted();

    boost::asio::io_context io;
    BoundedTaskRing<UniqueFunction, capacity> tasks;
    boost::asio::posix::stream_descriptor wakeUp;
    std::uint64_t wakeUpCount = 0;
    bool takingWork = false;
};

inline void postToLoop(RealtimeLoop& loop, UniqueFunction task)
{
    loop.post(std::move(task));
}
} // namespace vadezi
