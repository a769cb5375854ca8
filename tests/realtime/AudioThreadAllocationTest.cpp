// The audio path must not allocate once a plug-in runs: this program counts every heap
// allocation made on the calling thread while a BlockProcessor processes blocks, reset blocks
// included, with the VST2 gain fixture loaded.
#include "worker/BlockProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

namespace
{
thread_local bool counting = false;
thread_local long allocations = 0;

void noteAllocation()
{
    if (counting)
        ++allocations;
}
} // namespace

extern "C" void* malloc(std::size_t size)
{
    noteAllocation();
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size)
{
    noteAllocation();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* pointer, std::size_t size)
{
    noteAllocation();
    return __libc_realloc(pointer, size);
}

namespace vadezi
{
namespace
{
constexpr int bufferSize = 128;

void fillBlock(ShmMessage& message, bool reset)
{
    auto& block = message.block;
    message.messageType = ShmMessage::audioBlock;
    message.resetRequested = reset;
    block.numInputs = 1;
    block.numOutputs = 1;
    block.numSamplesPerChannel = bufferSize;
    block.parameterSampleStride = bufferSize;
    block.numMidiEvents = 1;
    block.midiEvents[0] = {3, 3, {0x90, 60, 100}};
    block.numParameterAutomations = 1;
    block.parameterAutomations[0].parameterIndex = 0;
    block.parameterAutomations[0].values[0] = 0.5f;
    block.parameterAutomations[0].values[1] = 0.5f;
    for (int i = 0; i < bufferSize; ++i)
        block.audio[0][0][i] = block.audio[0][1][i] = 0.25f;
}

TEST(AudioThread, ProcessesBlocksAndResetsWithoutAllocating)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    juce::VSTPluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(
        found,
        juce::File(VADEZI_TEST_PLUGIN_DIR).getChildFile("vst2/nimbrel-gain.so").getFullPathName());
    ASSERT_EQ(found.size(), 1);
    juce::String error;
    const auto plugin = format.createInstanceFromDescription(*found.getFirst(), 48000, bufferSize, error);
    ASSERT_NE(plugin, nullptr) << error;
    BlockProcessor processor(bufferSize, 48000, [](int) {});
    processor.publish(*plugin, BlockProcessor::parametersByIndex(*plugin));

    auto message = std::make_unique<ShmMessage>();
    // The first blocks configure the buses and let the plug-in format's own event lists grow
    // to a reset's 128 note-offs; after that nothing may allocate.
    for (const bool reset : {false, true, false})
    {
        fillBlock(*message, reset);
        processor.handleShmMessage(*message);
    }

    for (const bool reset : {false, true, false, true})
    {
        fillBlock(*message, reset);
        allocations = 0;
        counting = true;
        processor.handleShmMessage(*message);
        counting = false;
        EXPECT_EQ(allocations, 0) << (reset ? "reset block" : "block");
    }
    processor.withdraw();
}
} // namespace
} // namespace vadezi
