// Loads the test plug-ins into JUCE's own hosts and checks that each does what the
// process-level tests rely on. The crashing and hanging ones are only ever loaded in a child.
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{

// The host settings that the tests share; only the busy test prepares a longer block. Event
// offsets used below (5, 10, 40) must stay under the block size of 64 to fall inside a block.
constexpr double sampleRate = 44100.0;
constexpr int blockSize = 64;

juce::String fixturePath(const char* relative)
{
    return juce::File(VADEZI_TEST_PLUGIN_DIR).getChildFile(relative).getFullPathName();
}

// Picks the host format by file suffix: a path ending in ".vst3" goes to VST3, anything else to
// VST2. Both formats are function statics, so they are made at the first call and the returned
// reference stays valid for the whole run.
juce::AudioPluginFormat& formatFor(const juce::String& path)
{
    static juce::VST3PluginFormat vst3;
    static juce::VSTPluginFormat vst2;
    if (path.endsWith(".vst3"))
        return vst3;
    return vst2;
}

// Scans one file and returns a description for each type in it, or an empty vector if none is
// found. The descriptions are copied because the OwnedArray deletes its own on return.
std::vector<juce::PluginDescription> describe(const juce::String& path)
{
    juce::OwnedArray<juce::PluginDescription> found;
    formatFor(path).findAllTypesForFile(found, path);
    std::vector<juce::PluginDescription> result;
    for (auto* d : found)
        result.push_back(*d);
    return result;
}

// Creates the plug-in synchronously. A failure is recorded with EXPECT, since a fatal ASSERT
// cannot be used in a function that returns a value, so callers must still check for null.
std::unique_ptr<juce::AudioPluginInstance> load(const juce::PluginDescription& description)
{
    juce::String error;
    auto instance = formatFor(description.fileOrIdentifier)
                        .createInstanceFromDescription(description, sampleRate, blockSize, error);
    EXPECT_NE(instance, nullptr) << error;
    return instance;
}

// For files that hold a single type. No type gives null; several types record a failure, yet the
// first is still loaded.
std::unique_ptr<juce::AudioPluginInstance> loadOnly(const char* relative)
{
    const auto types = describe(fixturePath(relative));
    EXPECT_EQ(types.size(), 1u);
    return types.empty() ? nullptr : load(types.front());
}

// Runs the message loop until `done()` holds or five seconds have passed, then until every
// message posted by then has been delivered, so that a late notification the test must not
// see gets its chance to show.
template <typename Condition>
void dispatchUntil(Condition done)
{
    // Running out of time is not reported here, so a caller must check its condition again
    // afterwards. The two waits have five seconds each, ten at the worst.
    auto& messages = *juce::MessageManager::getInstance();
    const auto runUntil = [&messages](auto holds) {
        const auto deadline = juce::Time::getMillisecondCounter() + 5000;
        while (!holds() && juce::Time::getMillisecondCounter() < deadline)
            messages.runDispatchLoopUntil(10);
    };
    runUntil(done);
    // The flag is shared with the posted lambda because that message may still be queued when the
    // second wait times out and this function returns; a reference to a local would dangle then.
    const auto delivered = std::make_shared<std::atomic<bool>>(false);
    juce::MessageManager::callAsync([delivered] { *delivered = true; });
    runUntil([&delivered] { return delivered->load(); });
}

// A buffer sized for the plug-in's channels whose input channel c holds (c + 1) × (i + 1) / 100.
juce::AudioBuffer<float> rampBuffer(const juce::AudioProcessor& p)
{
    // processBlock works in place, so the buffer needs the larger of the two channel counts. With
    // 2 inputs and 4 outputs, channels 2 and 3 start silent, and whatever they hold afterwards was
    // written by the plug-in.
    juce::AudioBuffer<float> buffer(
        juce::jmax(p.getTotalNumInputChannels(), p.getTotalNumOutputChannels()), blockSize);
    buffer.clear();
    for (int ch = 0; ch < p.getTotalNumInputChannels(); ++ch)
        for (int i = 0; i < blockSize; ++i)
            buffer.setSample(ch, i, static_cast<float>((ch + 1) * (i + 1)) / 100.0f);
    return buffer;
}

// Compares a channel with the ramp that rampBuffer put into inputChannel. The slope differs per
// input, so swapped channels show: input 1 at factor 0.25 must end at 0.25 × 2 × 64 / 100 = 0.32,
// input 0 at 0.16. A mismatch leaves only this helper; the calling test goes on.
void expectScaledRamp(const juce::AudioBuffer<float>& buffer, int channel, int inputChannel,
                      float factor)
{
    for (int i = 0; i < blockSize; ++i)
        ASSERT_NEAR(buffer.getSample(channel, i),
                    factor * static_cast<float>((inputChannel + 1) * (i + 1)) / 100.0f, 1e-6f)
            << "channel " << channel << ", sample " << i;
}

// Each message is copied out of the buffer, so the result outlives it. That matters where a
// temporary is passed, as in eventsOf(process(buffer)).
std::vector<std::pair<int, juce::MidiMessage>> eventsOf(const juce::MidiBuffer& midi)
{
    std::vector<std::pair<int, juce::MidiMessage>> events;
    for (const auto m : midi)
        events.emplace_back(m.samplePosition, m.getMessage());
    return events;
}

// ---------------------------------------------------------------------------------------------
// NimbrelTestPlugin (VST3)

class Vst3Fixture : public testing::Test
{
protected:
    // A fatal failure here makes GoogleTest skip the test body, which is why the tests below use
    // the plug-in without a null check.
    void SetUp() override
    {
        const auto types = describe(fixturePath("vst3/NimbrelTestPlugin.vst3"));
        ASSERT_EQ(types.size(), 1u);
        description = types.front();
        plugin = load(description);
        ASSERT_NE(plugin, nullptr);
    }

    void prepare() { plugin->prepareToPlay(sampleRate, blockSize); }

    juce::AudioProcessorParameter& parameter(int index) { return *plugin->getParameters()[index]; }

    // The MIDI is taken by value: the plug-in rewrites this copy and it is returned, while the
    // caller's buffer stays as it was for comparison.
    juce::MidiBuffer process(juce::AudioBuffer<float>& buffer, juce::MidiBuffer midi = {})
    {
        plugin->processBlock(buffer, midi);
        return midi;
    }

    // Passes one block through and drops its output. The block carries the ramp, not zeros; what
    // counts is that parameter changes set beforehand are delivered to the plug-in with it.
    void processSilence()
    {
        auto buffer = rampBuffer(*plugin);
        process(buffer);
    }

    // As a host does: what the plug-in reports from its audio thread must reach the
    // message thread.
    void processOnAudioThread()
    {
        // Joining at once means the block has finished before the caller touches the plug-in
        // again; only the thread differs from a direct call.
        std::thread audio([this] { processSilence(); });
        audio.join();
    }

    juce::PluginDescription description;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
};

TEST_F(Vst3Fixture, DescribesItselfWithTwoOutputBusesItsParametersAndMidi)
{
    EXPECT_EQ(description.name, "NimbrelTestPlugin");
    EXPECT_EQ(description.manufacturerName, "Nimbrel Test");
    EXPECT_EQ(description.numInputChannels, 2);
    EXPECT_EQ(description.numOutputChannels, 4);
    EXPECT_FALSE(description.isInstrument);
    EXPECT_TRUE(plugin->acceptsMidi());
    EXPECT_TRUE(plugin->producesMidi());
    EXPECT_EQ(plugin->getBusCount(true), 1);
    EXPECT_EQ(plugin->getBusCount(false), 2);

    // JUCE's VST3 wrapper adds its own "Bypass" after the plug-in's parameters.
    const std::vector<std::pair<juce::String, float>> expected{
        {"Gain", 1.0f},    {"Latency", 0.0f},   {"Touch", 0.0f},
        {"Gesture", 0.0f}, {"Emit note", 0.0f}, {"Bypass", 0.0f}};
    // Fatal, because the loop below indexes the plug-in's parameters by the expected count.
    ASSERT_EQ(plugin->getParameters().size(), static_cast<int>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(parameter(static_cast<int>(i)).getName(64), expected[i].first);
        EXPECT_FLOAT_EQ(parameter(static_cast<int>(i)).getValue(), expected[i].second);
    }
}

TEST_F(Vst3Fixture, AcceptsStereoOrDisabledBusesAndMonoOnTheMainOnes)
{
    using Set = juce::AudioChannelSet;
    struct Case
    {
        Set in, out, aux;
        bool supported;
    };
    // The refused layouts each change one bus of the first, accepted one: the fourth case has a
    // mono aux, the fifth a 5.1 input.
    const Case cases[] = {
        {Set::stereo(), Set::stereo(), Set::stereo(), true},
        {Set::mono(), Set::mono(), Set::stereo(), true},
        {Set::disabled(), Set::stereo(), Set::disabled(), true},
        {Set::stereo(), Set::stereo(), Set::mono(), false},
        {Set::create5point1(), Set::stereo(), Set::stereo(), false},
    };
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.in);
        layout.outputBuses.add(c.out);
        layout.outputBuses.add(c.aux);
        EXPECT_EQ(plugin->checkBusesLayoutSupported(layout), c.supported)
            << c.in.getDescription() << " / " << c.out.getDescription() << " / "
            << c.aux.getDescription();
    }
}

TEST_F(Vst3Fixture, ScalesMainByGainAndAuxByHalfTheGainAndEchoesMidi)
{
    prepare();
    parameter(0).setValueNotifyingHost(0.5f);
    processSilence(); // the new value reaches the plug-in with this block

    auto buffer = rampBuffer(*plugin);
    juce::MidiBuffer midiIn;
    midiIn.addEvent(juce::MidiMessage::noteOn(3, 64, static_cast<juce::uint8>(90)), 5);
    midiIn.addEvent(juce::MidiMessage::noteOff(3, 64), 40);
    const auto midiOut = process(buffer, midiIn);

    // Both output pairs come from the same two inputs: at gain 0.5 the main pair is scaled by 0.5
    // and the aux pair by 0.5 × 0.5 = 0.25.
    expectScaledRamp(buffer, 0, 0, 0.5f);
    expectScaledRamp(buffer, 1, 1, 0.5f);
    expectScaledRamp(buffer, 2, 0, 0.25f);
    expectScaledRamp(buffer, 3, 1, 0.25f);

    // Messages are compared by their description, which names note, velocity and channel but not
    // the position, so the sample offset is checked separately.
    const auto sent = eventsOf(midiIn);
    const auto echoed = eventsOf(midiOut);
    ASSERT_EQ(echoed.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
    {
        EXPECT_EQ(echoed[i].first, sent[i].first);
        EXPECT_EQ(echoed[i].second.getDescription(), sent[i].second.getDescription());
    }
}

TEST_F(Vst3Fixture, ReportsLatencyOfAThousandSamplesTimesTheLatencyParameter)
{
    // Counts only changes flagged as latency; other notifications through the same callback add
    // nothing. The listener is a local, so it has to be removed before the test ends.
    struct LatencyListener : juce::AudioProcessorListener
    {
        int changes = 0;
        void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override
        {
            changes += details.latencyChanged ? 1 : 0;
        }
    } listener;
    plugin->addListener(&listener);
    prepare();

    // 0.256 × 1000 gives the 256 samples awaited below. Both the notification and the new value
    // are waited for, as either alone would not show that the host was told.
    parameter(1).setValueNotifyingHost(0.256f);
    processOnAudioThread();
    dispatchUntil([&] { return listener.changes >= 1 && plugin->getLatencySamples() == 256; });
    plugin->removeListener(&listener);

    EXPECT_EQ(plugin->getLatencySamples(), 256);
    EXPECT_GE(listener.changes, 1);
}

struct GainEditRecorder : juce::AudioProcessorParameter::Listener
{
    std::vector<std::string> events;
    void parameterValueChanged(int index, float value) override
    {
        events.push_back("value " + std::to_string(index) + " " +
                         juce::String(value, 2).toStdString());
    }
    void parameterGestureChanged(int index, bool starting) override
    {
        events.push_back((starting ? "begin " : "end ") + std::to_string(index));
    }
};

TEST_F(Vst3Fixture, TouchAndGestureEditTheGainAsAUserWould)
{
    GainEditRecorder recorder;
    parameter(0).addListener(&recorder);
    prepare();

    // Gesture goes up before Touch is set, and both reach the plug-in in one block; lowering
    // Gesture in the next block closes the edit. This yields begin, value, end on parameter 0.
    parameter(3).setValueNotifyingHost(1.0f);
    parameter(2).setValueNotifyingHost(0.3f);
    processOnAudioThread();
    parameter(3).setValueNotifyingHost(0.0f);
    processOnAudioThread();
    // The wait ends at three events, but dispatchUntil then delivers what is still queued, so a
    // surplus fourth event would fail the comparison below.
    dispatchUntil([&] { return recorder.events.size() >= 3; });
    parameter(0).removeListener(&recorder);

    EXPECT_EQ(recorder.events, (std::vector<std::string>{"begin 0", "value 0 0.30", "end 0"}));
    EXPECT_NEAR(parameter(0).getValue(), 0.3f, 1e-6f);
}

TEST_F(Vst3Fixture, EmitsNoteOnAndNoteOffAtSampleTenWhenEmitNoteCrossesTheMiddle)
{
    prepare();
    struct Step
    {
        float emitNote;
        std::optional<juce::MidiMessage> expected;
    };
    // The steps build on each other, starting from the default 0. Going to 1.0 crosses the middle
    // upwards and gives a note-on, 0.9 stays above it and gives nothing, and 0.2 crosses downwards
    // and gives the note-off.
    const Step steps[] = {
        {1.0f, juce::MidiMessage::noteOn(1, 60, static_cast<juce::uint8>(100))},
        {0.9f, std::nullopt},
        {0.2f, juce::MidiMessage::noteOff(1, 60)},
    };
    for (const auto& step : steps)
    {
        parameter(4).setValueNotifyingHost(step.emitNote);
        auto buffer = rampBuffer(*plugin);
        const auto events = eventsOf(process(buffer));
        if (!step.expected)
        {
            EXPECT_TRUE(events.empty()) << step.emitNote;
            continue;
        }
        ASSERT_EQ(events.size(), 1u) << step.emitNote;
        EXPECT_EQ(events[0].first, 10);
        EXPECT_EQ(events[0].second.getDescription(), step.expected->getDescription());
    }
}

// Saves gain 0.2, latency 0.1 and touch 0, changes all three, then restores. Restoring moves Touch
// from 0.6 back to 0; if the plug-in took that for a touch edit, the gain would end at 0 instead
// of 0.2.
TEST_F(Vst3Fixture, StateRestoresEveryParameterWithoutATouchEdit)
{
    prepare();
    parameter(0).setValueNotifyingHost(0.2f);
    parameter(1).setValueNotifyingHost(0.1f);
    processSilence();
    juce::MemoryBlock state;
    plugin->getStateInformation(state);

    parameter(2).setValueNotifyingHost(0.6f); // touch: the plug-in sets its gain to 0.6
    parameter(1).setValueNotifyingHost(0.0f);
    processSilence();
    // The gain of 0.6 must have arrived before the restore, so that the later 0.2 can only come
    // from the saved state.
    dispatchUntil([&] { return std::abs(parameter(0).getValue() - 0.6f) <= 1e-6f; });
    ASSERT_NEAR(parameter(0).getValue(), 0.6f, 1e-6f);

    plugin->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    processSilence();
    dispatchUntil([&] {
        return std::abs(parameter(0).getValue() - 0.2f) <= 1e-6f &&
               std::abs(parameter(1).getValue() - 0.1f) <= 1e-6f &&
               std::abs(parameter(2).getValue()) <= 1e-6f && plugin->getLatencySamples() == 100;
    });

    EXPECT_NEAR(parameter(0).getValue(), 0.2f, 1e-6f);
    EXPECT_NEAR(parameter(1).getValue(), 0.1f, 1e-6f);
    EXPECT_NEAR(parameter(2).getValue(), 0.0f, 1e-6f);
    // The parameter values above are the host's view; this block shows that the plug-in itself
    // processes with the restored gain.
    auto buffer = rampBuffer(*plugin);
    process(buffer);
    expectScaledRamp(buffer, 0, 0, 0.2f);
    EXPECT_EQ(plugin->getLatencySamples(), 100);
}

// ---------------------------------------------------------------------------------------------
// VST2 fixtures

TEST(Vst2Fixtures, ScaleTheirInputsAsDocumented)
{
    struct Case
    {
        const char* file;
        const char* name; // descriptiveName, or the shell sub-plug-in's name
        int inputs, outputs;
        float factor;
    };
    const Case cases[] = {
        {"vst2/nimbrel-mono.so", "Nimbrel Mono", 1, 1, 0.5f},
        {"vst2/nimbrel-gain.so", "Nimbrel Gain", 2, 2, 0.5f},
        {"vst2/nimbrel-busy.so", "Nimbrel Busy", 2, 2, 0.5f},
        {"vst2/nimbrel-shell.so", "Nimbrel Shell A", 2, 2, 0.25f},
        {"vst2/nimbrel-shell.so", "Nimbrel Shell B", 2, 2, 0.75f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A shell file yields several descriptions, so the one wanted is picked by name; the two
        // shell cases load different types from the same file.
        std::optional<juce::PluginDescription> found;
        for (const auto& d : describe(fixturePath(c.file)))
            if (d.descriptiveName == c.name || d.name == c.name)
                found = d;
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->manufacturerName, "Nimbrel Test");
        EXPECT_EQ(found->numInputChannels, c.inputs);
        EXPECT_EQ(found->numOutputChannels, c.outputs);

        auto plugin = load(*found);
        ASSERT_NE(plugin, nullptr);
        plugin->prepareToPlay(sampleRate, blockSize);
        auto buffer = rampBuffer(*plugin);
        juce::MidiBuffer midi;
        plugin->processBlock(buffer, midi);
        for (int ch = 0; ch < c.outputs; ++ch)
            expectScaledRamp(buffer, ch, ch, c.factor);
    }
}

TEST(Vst2Fixtures, ShellListsTwoTypesWithDistinctIds)
{
    const auto types = describe(fixturePath("vst2/nimbrel-shell.so"));
    ASSERT_EQ(types.size(), 2u);
    EXPECT_NE(types[0].uniqueId, types[1].uniqueId);
    EXPECT_NE(types[0].name, types[1].name);
    EXPECT_TRUE(types[0].hasSharedContainer);
}

TEST(Vst2Fixtures, GainHasOneParameterTheHostCanSetAndRead)
{
    auto plugin = loadOnly("vst2/nimbrel-gain.so");
    ASSERT_NE(plugin, nullptr);
    ASSERT_EQ(plugin->getParameters().size(), 1);
    auto& amount = *plugin->getParameters()[0];
    EXPECT_EQ(amount.getName(64), "Amount");
    // The default of 0.5 agrees with the factor that the scaling test measures for this file.
    EXPECT_FLOAT_EQ(amount.getValue(), 0.5f);
    amount.setValue(0.8f);
    EXPECT_FLOAT_EQ(amount.getValue(), 0.8f);
}

TEST(Vst2Fixtures, BusySpinsForTwiceItsParameterTimesTheBlocksDuration)
{
    auto plugin = loadOnly("vst2/nimbrel-busy.so");
    ASSERT_NE(plugin, nullptr);
    constexpr int frames = 4410; // 100 ms at 44.1 kHz: far above the clock's granularity
    plugin->prepareToPlay(sampleRate, frames);
    juce::AudioBuffer<float> buffer(2, frames);
    // The block lasts 100 ms, so Busy 0.25 must take at least 2 × 0.25 × 100 = 50 ms and Busy 0.75
    // at least 150 ms.
    juce::MidiBuffer midi;
    // Only at least: a loaded machine may keep the thread from its CPU a while longer.
    for (const auto& [busy, leastMs] : {std::pair{0.25f, 50.0}, std::pair{0.75f, 150.0}})
    {
        plugin->getParameters()[0]->setValue(busy);
        const auto start = std::chrono::steady_clock::now();
        plugin->processBlock(buffer, midi);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        EXPECT_GE(took.count(), leastMs) << "Busy " << busy;
    }
}

TEST(Vst2Fixtures, SysexSynthSendsASysexAtZeroAndANoteOnAtTenEveryBlock)
{
    auto plugin = loadOnly("vst2/nimbrel-sysex.so");
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->getTotalNumInputChannels(), 0);
    EXPECT_EQ(plugin->getTotalNumOutputChannels(), 2);
    EXPECT_TRUE(plugin->acceptsMidi());
    EXPECT_TRUE(plugin->producesMidi());
    plugin->prepareToPlay(sampleRate, blockSize);

    // Two blocks, each with a fresh MIDI buffer, show that the events are sent again and not just
    // once after preparation.
    for (int block = 0; block < 2; ++block)
    {
        auto buffer = rampBuffer(*plugin);
        juce::MidiBuffer midi;
        plugin->processBlock(buffer, midi);
        EXPECT_EQ(buffer.getMagnitude(0, blockSize), 0.0f);
        const auto events = eventsOf(midi);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].first, 0);
        EXPECT_TRUE(events[0].second.isSysEx());
        EXPECT_EQ(events[0].second.getRawDataSize(), 20);
        EXPECT_EQ(events[1].first, 10);
        EXPECT_EQ(events[1].second.getDescription(),
                  juce::MidiMessage::noteOn(1, 60, static_cast<juce::uint8>(100)).getDescription());
    }
}

constexpr const char* callEntryPointFlag = "--call-entry-point";

// Calls a VST2 file's entry point as a host would, in this process; main() runs it when the
// test binary is started again with callEntryPointFlag.
int callEntryPoint(const char* path)
{
    // RTLD_NOW resolves all symbols at loading, so a missing one ends in exit code 3 here and
    // cannot be mistaken for a crash inside the entry point.
    void* module = dlopen(path, RTLD_NOW);
    auto* entry = module != nullptr
                      ? reinterpret_cast<void* (*)(void*)>(dlsym(module, "VSTPluginMain"))
                      : nullptr;
    if (entry == nullptr)
        return 3;
    entry(nullptr);
    return 0;
}

// Runs the entry point in a fresh child and reports how the child ended within the time limit.
std::string entryPointOutcome(const char* file, int waitMs)
{
    // The path is built before the fork, so that the child has little to do before it replaces
    // itself.
    const auto path = fixturePath(file);
    const pid_t child = fork();
    if (child == 0)
    {
        // The alarm survives the exec and would end the child by a signal. Ten seconds is longer
        // than the waits used below, so it does not pass for a crash.
        alarm(10); // never outlive a broken test
        // Starting this binary anew gives the plug-in a clean process without the parent's threads
        // and JUCE state. With the program name, the flag and the path, argc is the 3 that main()
        // looks for.
        execl("/proc/self/exe", "vadezi-test-plugin-checks", callEntryPointFlag, path.toRawUTF8(),
              nullptr);
        // Reached only if the exec failed. _exit skips the exit handlers that the child inherited
        // from the test process.
        _exit(4);
    }
    for (int waited = 0; waited < waitMs; waited += 10)
    {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs. An ordinary exit keeps its
        // code in the text, so "exit 3" in a failure points to a file that did not load.
        if (waitpid(child, &status, WNOHANG) == child)
            return WIFSIGNALED(status) ? "signal" : "exit " + std::to_string(WEXITSTATUS(status));
        usleep(10'000);
    }
    // A hung child cannot block SIGKILL, so the wait that follows returns and leaves no zombie.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return "running";
}

TEST(Vst2Fixtures, CrashAndHangMisbehaveInsideTheEntryPoint)
{
    // The 5000 ms are only an upper limit, as the wait ends when the child dies; the hanging case
    // spends its full 500 ms.
    EXPECT_EQ(entryPointOutcome("vst2/nimbrel-crash.so", 5000), "signal");
    EXPECT_EQ(entryPointOutcome("vst2/nimbrel-hang.so", 500), "running");
}

} // namespace

int main(int argc, char** argv)
{
    // Handled before GoogleTest and JUCE start, so the child runs nothing but the entry point.
    if (argc == 3 && std::string(argv[1]) == callEntryPointFlag)
        return callEntryPoint(argv[2]);
    testing::InitGoogleTest(&argc, argv);
    // Makes this thread JUCE's message thread, which dispatchUntil depends on, and has to live
    // until all tests have run.
    const juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
