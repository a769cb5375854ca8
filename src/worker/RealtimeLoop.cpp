#include "worker/RealtimeLoop.h"

#include <boost/asio/buffer.hpp>

#include <stdexcept>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace vadezi
{
namespace
{
int makeEventFd()
{
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        throw std::runtime_error("Failed to create the realtime loop's wake-up");
    return fd;
}
} // namespace

// Every asynchronous operation of this loop is started and completed on its own thread; other
// threads reach it only through the ring and the eventfd. So asio can leave out its locks.
RealtimeLoop::RealtimeLoop() : io(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE), wakeUp(io, makeEventFd()) {}

RealtimeLoop::~RealtimeLoop() = default;

void RealtimeLoop::post(UniqueFunction task)
{
    while (!tryPost(task))
        std::this_thread::yield();
}

bool RealtimeLoop::tryPost(UniqueFunction& task)
{
    if (tasks.tryPush(task))
    {
        wake();
        return true;
    }
    // A loop that has stopped never drains the ring again: waiting for room would never end.
    return !takingWork.load();
}

void RealtimeLoop::wake()
{
    const std::uint64_t one = 1;
    // The counter cannot overflow in practice; a failed write only delays the task until the
    // next wake-up.
    [[maybe_unused]] const auto written = ::write(wakeUp.native_handle(), &one, sizeof one);
}

void RealtimeLoop::startTakingWork()
{
    takingWork = true;
    awaitWakeUp();
}

void RealtimeLoop::stopTakingWork()
{
    takingWork = false;
    boost::system::error_code ignored;
    wakeUp.cancel(ignored);
}

void RealtimeLoop::awaitWakeUp()
{
    wakeUp.async_read_some(boost::asio::buffer(&wakeUpCount, sizeof wakeUpCount),
                           [this](boost::system::error_code error, std::size_t) {
                               if (error == boost::asio::error::operation_aborted)
                                   return;
                               runPosted();
                               if (takingWork)
                                   awaitWakeUp();
                           });
}

void RealtimeLoop::runPosted()
{
    UniqueFunction task;
    while (tasks.tryPop(task))
        task();
}
} // namespace vadezi
