// The worker role's shutdown under ThreadSanitizer: the host's messages keep arriving on the
// channel thread while the message thread takes the realtime server down, as they do whenever
// a worker ends while the host broadcasts. Our code is instrumented; JUCE is not, and is seen
// only through the locks and threads it takes from the C library.
#include "net/ChildChannel.h"
#include "protocol/ChannelMessages.h"
#include "worker/WorkerSubprocess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <unistd.h>

namespace vadezi
{
namespace
{
TEST(WorkerShutdown, HostMessagesDuringShutdownTouchNothingFreed)
{
    for (int round = 0; round < 5; ++round)
    {
        // A message manager of its own each round: once its dispatch loop has been stopped,
        // one never runs again.
        juce::ScopedJuceInitialiser_GUI juce;
        // Its exit deadline well beyond the test, which must not end the test's process.
        WorkerSubprocess worker([] { return std::unique_ptr<juce::XmlElement>(); },
                                std::chrono::hours(1));
        const auto send = [&worker](const juce::XmlElement& message) {
            worker.handleMessageFromCoordinator(channel::toPayload(message));
        };
        send(
            channel::makeWorkerStartup({128, 48000, std::string(64, 'a'), Bytes(32, 1), "native"}));

        std::atomic<bool> stop{false};
        std::thread channelThread([&] {
            juce::XmlElement trustStore("TrustStore");
            for (bool flag = false; !stop; flag = !flag)
            {
                send(channel::makeFlagMessage(channel::tags::shouldStayOnTop, "value", flag));
                send(channel::makeFlagMessage(channel::tags::keyboardEnabled, "value", flag));
                send(channel::makeTrustResolution(trustStore));
            }
        });
        juce::Thread::sleep(20);
        if (round % 2 == 0)
        {
            // As when the channel drops: the message thread shuts the worker down and leaves
            // its dispatch loop.
            worker.handleConnectionLost();
            juce::MessageManager::getInstance()->runDispatchLoop();
            juce::Thread::sleep(5);
        }
        // Otherwise as after a quit signal: the worker goes with its server still running.
        stop = true;
        channelThread.join();
    }
}
// A channel's owner destroyed on another thread (the spare's, the control server's) just as the
// channel reports its other end gone: the report must be over before the destructor returns,
// and must not touch the owner afterwards.
TEST(WorkerShutdown, AChannelLossReportEndsBeforeItsChannelIsDestroyed)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const auto path = juce::File::getSpecialLocation(juce::File::tempDirectory)
                          .getChildFile("vadezi-tsan-channel-" + juce::String(::getpid()))
                          .getFullPathName();

    struct Owner
    {
        int reports = 0;
    };
    auto owner = std::make_unique<Owner>();
    std::atomic<bool> reporting{false};
    auto* reported = owner.get();
    auto channel = std::make_unique<ChildChannel>(
        ChildChannel::Callbacks{[](const juce::MemoryBlock&) {},
                                [&reporting, reported] {
                                    // Closing the FIFOs makes a second report; only the first
                                    // lingers, long enough for the owner to go meanwhile if
                                    // it may.
                                    if (reporting.exchange(true))
                                        return;
                                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                    ++reported->reports;
                                }},
        ChildChannel::defaultTimeoutMs);
    ASSERT_TRUE(channel->create(path));
    {
        // The other end takes one message and goes: the first ping cannot be written, long
        // before the silence would time out.
        std::atomic<bool> received{false};
        ChildChannel other({[&received](const juce::MemoryBlock&) { received = true; }, [] {}},
                           ChildChannel::defaultTimeoutMs);
        ASSERT_TRUE(other.open(path));
        ASSERT_TRUE(channel->send(juce::MemoryBlock("hello", 5)));
        while (!received)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    channel->startPinging();

    std::thread owning([&] {
        while (!reporting)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        channel.reset();
        owner.reset();
        juce::MessageManager::getInstance()->stopDispatchLoop();
    });
    // Wherever the report is delivered, the message thread is free to deliver it.
    juce::MessageManager::getInstance()->runDispatchLoop();
    owning.join();
}
} // namespace
} // namespace vadezi
