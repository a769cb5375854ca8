#pragma once

#include "base/UniqueFunction.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vadezi
{
// The thread-safe sender of one WebSocket connection. A connection may be written only on the
// thread that runs its server's loop; this lets any thread send at any time, also after the
// connection has closed. From the loop thread a send goes out at once; from any other thread
// the message is copied and posted to the loop, which sends it if the connection is still
// open. A send is a post: it never drops a message while the connection is open (a bounded
// loop that is full is asked again until it takes it); messages for a closed connection are
// dropped.
class SafeWebsocketDeferredSend
{
public:
    enum class Opcode
    {
        text,
        binary
    };

    class impl : public std::enable_shared_from_this<impl>
    {
    public:
        virtual void send(std::string_view message, Opcode opcode) = 0;
        virtual ~impl() = default;

        void sendText(std::string_view message) { send(message, Opcode::text); }
    };

    virtual ~SafeWebsocketDeferredSend() = default;
    virtual std::shared_ptr<impl> getImpl() = 0;
};

// How a loop takes work from other threads, first in, first out, waking the loop; one overload
// per kind of loop, all with this contract: false, with the task left in place, only while the
// loop's queue is bounded and full and the loop still drains it. An asio loop's queue is
// unbounded and always takes the task.
[[nodiscard]] inline bool tryPost(boost::asio::io_context& loop, UniqueFunction& task)
{
    boost::asio::post(loop, std::move(task));
    return true;
}

// Connection: anything with send(std::string_view, Opcode), called on the loop thread only.
// Loop: anything tryPost() accepts.
template<class Connection, class Loop = boost::asio::io_context>
class SafeWebsocketDeferredSendT final : public SafeWebsocketDeferredSend
{
public:
    // On the loop thread, when the connection is accepted.
    SafeWebsocketDeferredSendT(Connection& connection, Loop& loop)
        : shared(std::make_shared<impl>(connection, loop))
    {
    }

    // On the loop thread, when the connection's data is destroyed after its close.
    ~SafeWebsocketDeferredSendT() override
    {
        const std::unique_lock guard(shared->lock);
        shared->socket = nullptr;
        shared->loop = nullptr;
    }

    std::shared_ptr<SafeWebsocketDeferredSend::impl> getImpl() override { return shared; }

private:
    class impl final : public SafeWebsocketDeferredSend::impl
    {
    public:
        impl(Connection& connection, Loop& eventLoop) : socket(&connection), loop(&eventLoop) {}

        void send(std::string_view message, Opcode opcode) override
        {
            // Only the loop thread clears socket, so it reads it without the lock.
            if (std::this_thread::get_id() == ownerThreadId)
            {
                if (socket != nullptr)
                    socket->send(message, opcode);
                return;
            }

            UniqueFunction task = [self = shared_from_this(), copy = std::string(message), opcode] {
                auto& part = static_cast<impl&>(*self);
                if (part.socket != nullptr)
                    part.socket->send(copy, opcode);
            };
            for (;;)
            {
                {
                    const std::shared_lock guard(lock);
                    if (loop == nullptr || tryPost(*loop, task))
                        return;
                }
                // The loop's queue is full. Wait without the lock: the loop thread may need it
                // to close the connection before it drains its queue again.
                std::this_thread::yield();
            }
        }

        std::shared_mutex lock;
        Connection* socket;
        Loop* loop;
        const std::thread::id ownerThreadId = std::this_thread::get_id();
    };

    std::shared_ptr<impl> shared;
};
} // namespace vadezi
