#pragma once

#include "platform/SharedMemory.h"
#include "protocol/ChannelMessages.h"
#include "protocol/GroupSlot.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace vadezi
{
// A worker's slot in a group: the group puts a block frame in the slot and wakes the worker
// through a FIFO; the realtime loop processes it as it would a frame from the web app's own
// connection, puts the reply in the slot and wakes the group. Nothing here allocates or locks
// once started.
class GroupMembership final
{
public:
    // What the slot's blocks go through: on the loop thread, with the request frame and room
    // for the reply frame. Throws for a frame that ends the worker, as a bad frame on the
    // connection does.
    class Processor
    {
    public:
        virtual GroupSlot::Status processGroupBlock(std::span<const std::uint8_t> request,
                                                    std::span<std::uint8_t> reply,
                                                    std::size_t& replyLength) = 0;

    protected:
        ~Processor() = default;
    };

    // Opens and maps what the host named. Throws std::system_error. Any thread.
    explicit GroupMembership(const channel::GroupJoin& join);
    ~GroupMembership();
    GroupMembership(const GroupMembership&) = delete;
    GroupMembership& operator=(const GroupMembership&) = delete;

    int slotIndex() const { return index; }

    // Loop thread: tells the group that the slot is served, then serves it until stop() or
    // destruction.
    void start(boost::asio::io_context& loop, Processor& processor);
    void stop();

private:
    void awaitWakeUp();
    void serve();

    const int index;
    std::unique_ptr<platform::SharedMemory> memory;
    GroupSlot* slot = nullptr;
    int wakeFd = -1;
    int doneFd = -1;
    // Owns wakeFd once started.
    std::optional<boost::asio::posix::stream_descriptor> wakeUp;
    Processor* processor = nullptr;
};
} // namespace vadezi
