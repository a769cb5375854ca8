// The plug-in host's notification paths under ThreadSanitizer: a plug-in that reports
// parameter changes from the audio thread while the message thread loads states and its timer
// compares the parameter values.
#include "../realtime/LoadedPlugInHost.h"
#include "integrity/StateIntegrity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vadezi
{
namespace
{
constexpr int bufferSize = 128;

TEST(PluginNotifications, FromTheAudioThreadWhileTheMessageThreadLoadsStates)
{
    const Bytes seed(32, 3);
    LoadedPlugInHost host("vst2/nimbrel-automate.so", bufferSize, seed);
    ASSERT_TRUE(host.loaded);
    auto& worker = *host.worker;

    std::atomic<bool> stop{false};
    std::thread audioThread([&] {
        auto message = std::make_unique<ShmMessage>();
        auto& block = message->block;
        block.numInputs = 1;
        block.numOutputs = 1;
        block.numSamplesPerChannel = bufferSize;
        block.parameterSampleStride = bufferSize;
        while (!stop)
        {
            message->messageType = ShmMessage::audioBlock;
            block.numMidiEvents = 0;
            block.numParameterAutomations = 0;
            worker.blockProcessor().handleShmMessage(*message);
        }
    });

    const StateIntegrity signer(seed);
    for (std::uint8_t i = 0; i < 20; ++i)
    {
        const Bytes payload(16, i);
        EXPECT_TRUE(worker.requestStateLoad(toBase64(signer.sign(payload))));
        juce::MessageManager::getInstance()->runDispatchLoopUntil(30);
    }
    stop = true;
    audioThread.join();
}
} // namespace
} // namespace vadezi
