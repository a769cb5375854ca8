// The plug-in host's notification paths under ThreadSanitizer: a plug-in that reports
// parameter changes from the audio thread while the message thread loads states and its timer
// compares the parameter values.
#include "integrity/StateIntegrity.h"
#include "worker/ConnectionWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vadezi
{
namespace
{
constexpr int bufferSize = 128;

juce::PluginDescription automateFixture()
{
    juce::VSTPluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, juce::File(VADEZI_TEST_PLUGIN_DIR)
                                          .getChildFile("vst2/nimbrel-automate.so")
                                          .getFullPathName());
    EXPECT_EQ(found.size(), 1);
    return found.isEmpty() ? juce::PluginDescription() : *found.getFirst();
}

ConnectionWorker::Callbacks quietCallbacks(std::atomic<bool>& loaded)
{
    ConnectionWorker::Callbacks callbacks;
    callbacks.onLoaded = [&loaded] { loaded = true; };
    callbacks.onError = [](std::string_view error) { ADD_FAILURE() << error; };
    callbacks.onStateSaved = [](const Bytes&, bool) {};
    callbacks.onParameterTouched = [](const protocol::ParameterDescription&) {};
    callbacks.onEditorClosed = [] {};
    callbacks.onEditorMoved = [](int, int) {};
    callbacks.onTrustQuery = [](std::span<const std::uint8_t>) {};
    callbacks.onSamplesLatency = [](int) {};
    callbacks.onForegroundChanged = [](bool) {};
    callbacks.onKeyboardEnabled = [](bool) {};
    return callbacks;
}

TEST(PluginNotifications, FromTheAudioThreadWhileTheMessageThreadLoadsStates)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const Bytes seed(32, 3);
    std::atomic<bool> loaded{false};
    ConnectionWorker worker(automateFixture(), bufferSize, 48000, seed, quietCallbacks(loaded));
    for (int i = 0; i < 500 && !loaded; ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    ASSERT_TRUE(loaded);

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
            worker.handleShmMessage(*message);
        }
    });

    const StateIntegrity signer(seed);
    for (std::uint8_t i = 0; i < 20; ++i)
    {
        const Bytes payload(16, i);
        worker.requestStateLoad(signer.sign(payload));
        juce::MessageManager::getInstance()->runDispatchLoopUntil(30);
    }
    stop = true;
    audioThread.join();
}
} // namespace
} // namespace vadezi
