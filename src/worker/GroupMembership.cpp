/*
 * Serves block requests that arrive in a shared-memory slot. start() marks the slot as joined and
 * arms a wait; each wake-up is drained, the request processed, and the reply published under the
 * request's number. The wait then re-arms itself until stop() or an error ends the chain.
 */
#include "worker/GroupMembership.h"

#include "platform/WakeFifo.h"

#include <unistd.h>

namespace vadezi
{
GroupMembership::GroupMembership(const channel::GroupJoin& join) : index(join.slot)
{
    memory = platform::SharedMemory::open(join.memory, join.offset, groupSlotStride);
    slot = reinterpret_cast<GroupSlot*>(memory->data());
    wakeFd = platform::wake_fifo::open(join.wake);
    try
    {
        doneFd = platform::wake_fifo::open(join.done);
    }
    catch (...)
    {
        ::close(wakeFd);
        // The destructor does not run when a constructor throws, so wakeFd has to be closed here.
        throw;
    }
}

GroupMembership::~GroupMembership()
{
    stop();
    // After start() the descriptor object closes wakeFd itself; closing it here too would be a
    // double close.
    if (!wakeUp.has_value())
        ::close(wakeFd);
    ::close(doneFd);
}

void GroupMembership::start(boost::asio::io_context& loop, Processor& blocks)
{
    processor = &blocks;
    wakeUp.emplace(loop, wakeFd);
    slot->joined.store(1, std::memory_order_release);
    platform::wake_fifo::wake(doneFd);
    awaitWakeUp();
}

void GroupMembership::stop()
{
    if (wakeUp.has_value())
    {
        boost::system::error_code ignored;
        wakeUp->cancel(ignored);
    }
    processor = nullptr;
}

void GroupMembership::awaitWakeUp()
{
    wakeUp->async_wait(boost::asio::posix::descriptor_base::wait_read,
                       [this](const boost::system::error_code& error) {
                           // A null processor covers a wait that had already completed when stop()
                           // tried to cancel it.
                           if (error || processor == nullptr)
                               return;
                           // Draining comes before serving: a wake-up that arrives during serve()
                           // stays in the FIFO and fires the next wait.
                           platform::wake_fifo::drain(wakeFd);
                           serve();
                           awaitWakeUp();
                       });
}

void GroupMembership::serve()
{
    const auto number = slot->requestNumber.load(std::memory_order_acquire);
    // Wake-ups may come more often than requests: one already served is not served again.
    if (number == slot->replyNumber.load(std::memory_order_relaxed))
        return;
    const auto length = std::min<std::size_t>(slot->requestLength, GroupSlot::requestCapacity);
    std::size_t replyLength = 0;
    slot->replyStatus = processor->processGroupBlock({slot->request, length},
                                                     {slot->reply, GroupSlot::replyCapacity},
                                                     replyLength);
    slot->replyLength = static_cast<std::uint32_t>(replyLength);
    // Stored last, with release order, so whoever sees the number also sees the status, length and
    // frame. If the processor throws, no reply is published.
    slot->replyNumber.store(number, std::memory_order_release);
    platform::wake_fifo::wake(doneFd);
}
} // namespace vadezi
