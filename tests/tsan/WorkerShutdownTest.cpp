// The worker role's shutdown under ThreadSanitizer: the host's messages keep arriving on the
// channel thread while the message thread takes the realtime server down, as they do whenever
// a worker ends while the host broadcasts. Our code is instrumented; JUCE is not, and is seen
// only through the locks and threads it takes from the C library.
#include "protocol/ChannelMessages.h"
#include "worker/WorkerSubprocess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vadezi
{
namespace
{
TEST(WorkerShutdown, HostMessagesDuringShutdownTouchNothingFreed)
{
    juce::ScopedJuceInitialiser_GUI juce;
    for (int round = 0; round < 5; ++round)
    {
        WorkerSubprocess worker([] { return std::unique_ptr<juce::XmlElement>(); });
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
        // As when the channel drops: the message thread shuts the worker down and leaves its
        // dispatch loop.
        worker.handleConnectionLost();
        juce::MessageManager::getInstance()->runDispatchLoop();
        juce::Thread::sleep(5);
        stop = true;
        channelThread.join();
    }
}
} // namespace
} // namespace vadezi
