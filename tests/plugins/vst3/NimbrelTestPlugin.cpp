// A VST3 test plug-in whose parameters make it do observable things: scale audio, report
// latency, edit its own gain the way a user would, and emit MIDI. See ../README.md.
#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdio>

namespace
{

// Passes audio through with a gain, copies it at half level to a second output, and lets
// parameters trigger latency changes, notes and edits of the plug-in's own gain. Each processBlock
// call compares the parameters with what was last reported or sent, so an action follows a change
// and is not repeated in every block. Gain edits travel as GainEdit records through a fixed ring,
// filled on the audio path and emptied in handleAsyncUpdate, which tells the host. Restoring a
// state also resets the value that touch is compared with.
enum class EditKind
{
    beginGesture,
    setGain,
    endGesture
};

// One queued step of a gain edit. The value counts only for setGain; the gesture kinds carry 0.
struct GainEdit
{
    EditKind kind = EditKind::setGain;
    float value = 0.0f;
};

// JUCE's generic editor, which tells the tests on stderr what scale its host gives it.
class ScaleReportingEditor final : public juce::GenericAudioProcessorEditor
{
public:
    using GenericAudioProcessorEditor::GenericAudioProcessorEditor;

    void setScaleFactor(float scale) override
    {
        // %g drops trailing zeros, so a scale of 2.0 prints as 2 and 1.5 as 1.5.
        std::fprintf(stderr, "NimbrelTestPlugin editor scale %g\n", static_cast<double>(scale));
        std::fflush(stderr);
        GenericAudioProcessorEditor::setScaleFactor(scale);
    }
};

class NimbrelTestProcessor final : public juce::AudioProcessor, private juce::AsyncUpdater
{
public:
    NimbrelTestProcessor()
        : AudioProcessor(BusesProperties()
                             .withInput("Input", juce::AudioChannelSet::stereo(), true)
                             .withOutput("Output", juce::AudioChannelSet::stereo(), true)
                             .withOutput("Aux", juce::AudioChannelSet::stereo(), true))
    {
        gain = addFloat("gain", "Gain", 1.0f);
        latency = addFloat("latency", "Latency", 0.0f);
        touch = addFloat("touch", "Touch", 0.0f);
        gesture = addFloat("gesture", "Gesture", 0.0f);
        emitNote = addFloat("emitNote", "Emit note", 0.0f);
        // Starts level with the parameter, so the first block sees no change and queues no edit.
        lastTouch = touch->get();
        setLatencySamples(wantedLatency());
    }

    // An update still pending would otherwise call handleAsyncUpdate on an object whose members
    // are gone.
    ~NimbrelTestProcessor() override { cancelPendingUpdate(); }

    const juce::String getName() const override { return "NimbrelTestPlugin"; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    bool isMidiEffect() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return "Default"; }
    void changeProgramName(int, const juce::String&) override {}

    bool hasEditor() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override { return new ScaleReportingEditor(*this); }

    bool canAddBus(bool) const override { return false; }
    bool canRemoveBus(bool) const override { return false; }

    // Accepts exactly one input and two output buses. Main input and output are judged separately,
    // so mono in with stereo out passes; the aux output must be stereo or off.
    bool isBusesLayoutSupported(const BusesLayout& layout) const override
    {
        if (layout.inputBuses.size() != 1 || layout.outputBuses.size() != 2)
            return false;
        const auto stereoOrOff = [](const juce::AudioChannelSet& set) {
            return set.isDisabled() || set == juce::AudioChannelSet::stereo();
        };
        const auto mainBus = [&](const juce::AudioChannelSet& set) {
            return stereoOrOff(set) || set == juce::AudioChannelSet::mono();
        };
        return mainBus(layout.getMainInputChannelSet()) &&
               mainBus(layout.getMainOutputChannelSet()) &&
               stereoOrOff(layout.getChannelSet(false, 1));
    }

    void prepareToPlay(double, int) override
    {
        // The latency parameter may have moved since the last report, for instance through a
        // restored state.
        const auto wanted = wantedLatency();
        if (wanted != getLatencySamples())
            setLatencySamples(wanted);
    }

    void releaseResources() override {}

    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        // Checked in each block as well, since the parameter can change while audio runs without
        // another prepareToPlay.
        const auto wanted = wantedLatency();
        if (wanted != getLatencySamples())
            setLatencySamples(wanted);

        reportGainEdits();

        const auto numSamples = buffer.getNumSamples();
        const bool noteWanted = emitNote->get() > 0.5f;
        // Sends only on a change of state. An empty block has no position for an event, so
        // noteSounding stays as it was and the next block with samples sends the note.
        if (noteWanted != noteSounding && numSamples > 0)
        {
            noteSounding = noteWanted;
            const auto note = noteWanted
                                  ? juce::MidiMessage::noteOn(1, 60, static_cast<juce::uint8>(100))
                                  : juce::MidiMessage::noteOff(1, 60);
            // Sample 10 if the block reaches that far, otherwise the last sample: a block of 4
            // samples puts the event at 3.
            midi.addEvent(note, juce::jmin(10, numSamples - 1));
        }

        // Reads both input samples before writing, since the main output shares channels with
        // the input.
        const auto input = getBusBuffer(buffer, true, 0);
        // A disabled bus yields a buffer without channels, so its write loop below does nothing.
        auto mainOut = getBusBuffer(buffer, false, 0);
        auto auxOut = getBusBuffer(buffer, false, 1);
        // Read once, so the whole block uses one gain even if the parameter moves meanwhile.
        const auto g = gain->get();
        const auto inChannels = juce::jmin(input.getNumChannels(), 2);

        for (int i = 0; i < numSamples; ++i)
        {
            std::array<float, 2> in{};
            for (int ch = 0; ch < inChannels; ++ch)
                in[static_cast<size_t>(ch)] = input.getSample(ch, i);
            // Picks the input for an output channel, repeating the last one where the input has
            // fewer: with mono input, output channel 1 takes min(1, 0) = 0. Without input it gives
            // silence.
            const auto source = [&](int ch) {
                return inChannels == 0 ? 0.0f
                                       : in[static_cast<size_t>(juce::jmin(ch, inChannels - 1))];
            };
            for (int ch = 0; ch < mainOut.getNumChannels(); ++ch)
                mainOut.setSample(ch, i, source(ch) * g);
            // With an input of 0.8 and a gain of 0.5, the main output gets 0.4 and this one 0.2.
            for (int ch = 0; ch < auxOut.getNumChannels(); ++ch)
                auxOut.setSample(ch, i, source(ch) * g * 0.5f);
        }
    }

    void getStateInformation(juce::MemoryBlock& destination) override
    {
        juce::XmlElement state("NimbrelTestPluginState");
        // Stores normalised values under the parameter IDs, the same form that
        // setValueNotifyingHost takes when the state is read back.
        for (auto* p : getParameters())
            if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*>(p))
                state.setAttribute(withId->paramID, p->getValue());
        copyXmlToBinary(state, destination);
    }

    void setStateInformation(const void* data, int size) override
    {
        // Data that does not decode to the expected tag leaves the parameters untouched; an ID
        // missing from a valid state leaves just that parameter as it is.
        const auto state = getXmlFromBinary(data, size);
        if (state == nullptr || !state->hasTagName("NimbrelTestPluginState"))
            return;
        for (auto* p : getParameters())
            if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*>(p))
                if (state->hasAttribute(withId->paramID))
                    p->setValueNotifyingHost(
                        static_cast<float>(state->getDoubleAttribute(withId->paramID)));
        // A restored "touch" value is not a user edit of the gain.
        lastTouch = touch->get();
    }

private:
    // Creates a parameter running from 0 to 1, so its plain and normalised values are the same.
    // The processor owns it once added; the returned pointer is for reading and must not be
    // deleted.
    juce::AudioParameterFloat* addFloat(const char* id, const char* name, float defaultValue)
    {
        // Continuous: the (min, max, default) constructor would snap values to steps of 0.01.
        auto* p =
            new juce::AudioParameterFloat(juce::ParameterID{id, 1}, name,
                                          juce::NormalisableRange<float>(0.0f, 1.0f), defaultValue);
        addParameter(p);
        return p;
    }

    // Maps 0 to 1 onto 0 to 1000 samples, so 0.25 asks for 250.
    int wantedLatency() const { return juce::roundToInt(latency->get() * 1000.0f); }

    // The "touch" and "gesture" parameters make the plug-in edit its own gain as a user at its
    // editor would. A VST3 plug-in may only begin and end edits on the message thread, so the
    // audio thread queues them, in order, for handleAsyncUpdate.
    void reportGainEdits()
    {
        // The order of the three checks matters: begin, then set, then end. If touch moves to 0.7
        // in the block where gesture drops to 0, the gain edit is queued first and still falls
        // inside the gesture.
        const bool gestureWanted = gesture->get() > 0.5f;
        if (gestureWanted && !gestureOpen)
        {
            gestureOpen = true;
            queueEdit({EditKind::beginGesture, 0.0f});
        }
        const float touchValue = touch->get();
        if (touchValue != lastTouch.load())
        {
            lastTouch = touchValue;
            queueEdit({EditKind::setGain, touchValue});
        }
        if (!gestureWanted && gestureOpen)
        {
            gestureOpen = false;
            queueEdit({EditKind::endGesture, 0.0f});
        }
    }

    void queueEdit(GainEdit edit)
    {
        // A single slot cannot wrap round the end of the ring, so only the first block of the
        // scope matters. Its size is 0 when the ring is full, and the edit is then dropped instead
        // of making the audio thread wait.
        const auto scope = pendingEdits.write(1);
        if (scope.blockSize1 > 0)
            edits[static_cast<size_t>(scope.startIndex1)] = edit;
        triggerAsyncUpdate();
    }

    void handleAsyncUpdate() override
    {
        // Several triggers can merge into one callback, so this drains whatever is ready, not just
        // one edit.
        while (pendingEdits.getNumReady() > 0)
        {
            GainEdit edit;
            {
                // The inner scope hands the slot back before the host is called; the copy in edit
                // keeps the values beyond that.
                const auto scope = pendingEdits.read(1);
                edit = edits[static_cast<size_t>(scope.startIndex1)];
            }
            switch (edit.kind)
            {
            case EditKind::beginGesture:
                gain->beginChangeGesture();
                break;
            case EditKind::setGain:
                gain->setValueNotifyingHost(edit.value);
                break;
            case EditKind::endGesture:
                gain->endChangeGesture();
                break;
            }
        }
    }

    juce::AudioParameterFloat* gain = nullptr;
    juce::AudioParameterFloat* latency = nullptr;
    juce::AudioParameterFloat* touch = nullptr;
    juce::AudioParameterFloat* gesture = nullptr;
    juce::AudioParameterFloat* emitNote = nullptr;

    // Atomic because both the block processing and setStateInformation write it, possibly on
    // different threads.
    std::atomic<float> lastTouch{0.0f};
    // This and noteSounding are plain because only the processBlock path uses them.
    bool gestureOpen = false;
    bool noteSounding = false;

    static constexpr int editCapacity = 256;
    // AbstractFifo only manages indices into edits, for one writer and one reader. It keeps one
    // slot free, so at most 255 edits wait at once.
    juce::AbstractFifo pendingEdits{editCapacity};
    std::array<GainEdit, editCapacity> edits{};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(NimbrelTestProcessor)
};

} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new NimbrelTestProcessor();
}
