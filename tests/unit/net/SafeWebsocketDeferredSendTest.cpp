#include "net/SafeWebsocketDeferredSend.h"
#include "worker/RealtimeLoop.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <future>
#include <thread>
#include <vector>

namespace vadezi
{
namespace
{
using Opcode = SafeWebsocketDeferredSend::Opcode;

// Records what reaches the connection and checks that it is written on the loop thread only.
struct RecordingConnection
{
    void send(std::string_view message, Opcode)
    {
        EXPECT_EQ(std::this_thread::get_id(), loopThread);
        received.emplace_back(message);
    }

    std::thread::id loopThread;
    std::vector<std::string> received;
};

using Sender = SafeWebsocketDeferredSendT<RecordingConnection>;

// A server loop on a thread of its own, as each server has.
class LoopThread
{
public:
    LoopThread() : thread([this] { loop.run(); }) {}
    ~LoopThread()
    {
        work.reset();
        thread.join();
    }

    template<class F>
    auto onLoop(F&& f)
    {
        std::packaged_task<decltype(f())()> task(std::forward<F>(f));
        auto result = task.get_future();
        boost::asio::post(loop, std::move(task));
        return result.get();
    }

    boost::asio::io_context loop;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        loop.get_executor()};
    std::thread thread;
};

// Made on the loop thread, as a server makes it when it accepts a connection.
std::unique_ptr<Sender> makeSender(LoopThread& loopThread, RecordingConnection& connection)
{
    return loopThread.onLoop([&] {
        connection.loopThread = std::this_thread::get_id();
        return std::make_unique<Sender>(connection, loopThread.loop);
    });
}

TEST(SafeWebsocketDeferredSend, SendsFromTheLoopAtOnceAndFromOtherThreadsInOrder)
{
    LoopThread loopThread;
    RecordingConnection connection;
    auto sender = makeSender(loopThread, connection);
    const auto shared = sender->getImpl();

    loopThread.onLoop([&] {
        shared->sendText("direct");
        EXPECT_EQ(connection.received, std::vector<std::string>{"direct"});
        return 0;
    });

    std::vector<std::string> expected{"direct"};
    for (int i = 0; i < 200; ++i)
    {
        shared->sendText(std::to_string(i));
        expected.push_back(std::to_string(i));
    }
    loopThread.onLoop([&] {
        EXPECT_EQ(connection.received, expected);
        sender.reset();
        return 0;
    });
}

TEST(SafeWebsocketDeferredSend, DropsSendsFromManyThreadsAroundTheClose)
{
    LoopThread loopThread;
    RecordingConnection connection;
    auto sender = makeSender(loopThread, connection);
    const auto shared = sender->getImpl();

    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t)
        senders.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < 2000; ++i)
                shared->send("thread " + std::to_string(t), Opcode::binary);
        });
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto receivedBeforeClose = loopThread.onLoop([&] {
        sender.reset();
        return connection.received.size();
    });
    for (auto& thread : senders)
        thread.join();

    // Nothing arrives after the close, whatever was still queued or being sent.
    loopThread.onLoop([&] {
        EXPECT_EQ(connection.received.size(), receivedBeforeClose);
        return 0;
    });
    shared->sendText("late");
}
// A worker's loop with its ring full: a sender on another thread waits for room while the
// loop thread closes the connection, which needs the sender's lock. The close must not wait
// for the sender, nor the sender for a loop that is busy closing.
TEST(SafeWebsocketDeferredSend, ClosesWhileAnotherThreadWaitsForRoomInTheRing)
{
    RealtimeLoop loop;
    RecordingConnection connection;
    std::unique_ptr<SafeWebsocketDeferredSendT<RecordingConnection, RealtimeLoop>> sender;
    std::atomic<bool> producerWaiting{false};
    std::thread producer;

    loop.post([&] {
        connection.loopThread = std::this_thread::get_id();
        sender = std::make_unique<SafeWebsocketDeferredSendT<RecordingConnection, RealtimeLoop>>(
            connection, loop);
        for (std::size_t i = 0; i < RealtimeLoop::capacity; ++i)
            loop.post([] {});
        producer = std::thread([&, shared = sender->getImpl()] {
            producerWaiting = true;
            shared->sendText("while the ring is full");
        });
        while (!producerWaiting)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sender.reset();
        loop.stopTakingWork();
    });
    loop.startTakingWork();
    loop.context().run();
    producer.join();
    EXPECT_TRUE(connection.received.empty());
}

// A thread that asks a stopped loop to do something gives up instead of waiting for room that
// will never come.
TEST(RealtimeLoop, PostingToAStoppedLoopWithAFullRingReturns)
{
    RealtimeLoop loop;
    for (std::size_t i = 0; i < RealtimeLoop::capacity; ++i)
        loop.post([] {});
    loop.post([] {});
}
} // namespace
} // namespace vadezi
