#pragma once

#include "base/UniqueFunction.h"
#include "editors/PluginWindow.h"
#include "integrity/StateIntegrity.h"
#include "protocol/ControlMessages.h"
#include "worker/BoundedTaskRing.h"
#include "worker/NimbrelPlayhead.h"
#include "worker/ShmMessage.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

namespace vadezi
{
// Hosts the worker's one plug-in instance. Loads it on the message thread, processes audio
// blocks and transport updates on the realtime thread, signs and verifies its state, and
// reports to the web app through the callbacks. Other threads hand work to the message thread
// through a lock-free task queue, so the realtime thread never waits.
class alignas(64) ConnectionWorker final : private juce::AsyncUpdater,
                                           private juce::AudioProcessorListener,
                                           private juce::Timer,
                                           private PluginWindow::Owner
{
public:
    using Clock = std::chrono::steady_clock;

    struct Callbacks
    {
        std::function<void()> onLoaded;
        std::function<void(std::string_view)> onError;
        std::function<void(const Bytes& envelope, bool periodic)> onStateSaved;
        std::function<void(const protocol::ParameterDescription&)> onParameterTouched;
        std::function<void()> onEditorClosed;
        std::function<void(int x, int y)> onEditorMoved;
        std::function<void(std::span<const std::uint8_t> publicKey)> onTrustQuery;
        std::function<void(int)> onSamplesLatency;
        std::function<void(bool)> onForegroundChanged;
        std::function<void(bool)> onKeyboardEnabled;
    };

    static constexpr std::size_t taskQueueCapacity = 100;
    static constexpr int resetBlockSamples = 64;
    // Loads that wait for the user's trust decision; a web app waits for one answer at a time,
    // so more than this only fills memory.
    static constexpr std::size_t maxPendingStates = 32;

    // Realtime thread. Throws "Wrong seed size" for a bad seed, and for audio settings outside
    // the worker's limits.
    ConnectionWorker(const juce::PluginDescription& description, int bufferSize, int sampleRate,
                     std::span<const std::uint8_t> keySeed, Callbacks callbacks);
    // Message thread, after the realtime thread has ended.
    ~ConnectionWorker() override;

    // Any thread; never blocks. A task that finds the queue full is dropped.
    void enqueueThunk(UniqueFunction task);

    // Realtime thread: an audio block or a transport update. Throws on a block that fails
    // validation.
    void handleShmMessage(ShmMessage& message);

    // The host's "should stay on top": the editor window is shown only while it is true.
    void setAlwaysOnTop(bool value);
    // The host's keyboard switch, shown in the editor window.
    void setKeyboardEnabled(bool value);
    // Any thread: a key went to the web app; the editor window flashes its dot.
    void showKeyboardActivity();

    // The editor window. Any thread: each only queues its work.
    void openEditor(std::optional<juce::Point<int>> position);
    void closeEditor() override;

    // Asks for the plug-in's state to be sent unless it equals the last one sent or loaded.
    void requestStateSave(bool periodic);
    // Realtime thread: queues the load of a signed state from the web app, in Base64 as it
    // came; it is decoded on the message thread.
    void requestStateLoad(std::string encodedEnvelope);
    // Realtime thread: a request too large to parse there, parsed on the message thread; a
    // "loadState" is loaded as above, anything else answered with an error.
    void requestLargeMessage(std::string request);
    // Any thread: the host's trust store after a trust decision.
    void requestTrustResolution(std::unique_ptr<juce::XmlElement> trustStore);

private:
    // What the editor window reports.
    void editorOpenedAt(juce::Point<int> topLeft) override;
    void editorMoved(juce::Point<int> topLeft) override;
    void editorCloseButtonPressed() override;
    void claimForeground(bool claim) override;
    void keyboardSwitched(bool enabled) override;

    void loadPlugin();
    void loadEncodedState(std::string_view encodedEnvelope);
    void install(std::unique_ptr<juce::AudioPluginInstance> instance);
    // Message thread: reads every parameter; true when a value differs from the cache.
    bool refreshValueCache();
    void markDirty();

    void setTransport(ShmMessage& message);
    void processAudioBlock(ShmMessage::ShmAudioBlock& block, bool reset);
    void configureBuses(int numInputs, int numOutputs);
    void processSubBlock(ShmMessage::ShmAudioBlock& block, int pos, int len);

    void showEditor(std::optional<juce::Point<int>> position);
    // Shows the window while the host wants it on top and no trust question is open; hides
    // it otherwise.
    void applyWindowVisibility();

    void saveStateNow(bool periodic);
    bool loadStateEnvelope(const Bytes& envelope);
    void resolveTrust(const juce::XmlElement& trustStore);

    void handleAsyncUpdate() override;
    void timerCallback() override;
    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float value) override;
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override;
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) override;
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index) override;

    const int bufferSize;
    const int sampleRate;
    Callbacks callbacks;

    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::atomic<juce::AudioPluginInstance*> publishedPlugin{nullptr};
    std::unique_ptr<juce::AudioPluginFormatManager> formatManager;
    juce::PluginDescription description;
    NimbrelPlayhead playhead;

    BoundedTaskRing<UniqueFunction, taskQueueCapacity> thunkQueue;
    std::counting_semaphore<> triggerAsyncUpdateSema{0};
    std::atomic<bool> stopWakeThread{false};
    std::thread wakeThread;

    std::atomic<int> gesturesActive{0};
    // Raised by the plug-in's notifications, on whatever thread it sends them; the timer
    // compares the values on the message thread.
    std::atomic<bool> parameterValuesChanged{false};
    std::atomic<bool> parameterInfoChanged{false};
    std::atomic<int> droppedTasks{0};
    std::vector<juce::AudioProcessorParameter*> parameters;
    std::vector<float> valueCache;

    juce::AudioBuffer<float> workBuffer{2, 1024};
    juce::MidiBuffer midiIn;
    juce::MidiBuffer midiOut;
    juce::MidiBuffer resetMidi;
    int lastNumInputs = -1;
    int lastNumOutputs = -1;
    std::atomic<bool> latencyChanged{false};

    bool alwaysOnTop = false;
    bool keyboardEnabled = false;
    std::unique_ptr<PluginWindow> window;
    // A move is reported once the window has stayed put for a while, so that a drag yields
    // one report.
    juce::Point<int> lastPosition;
    std::atomic<bool> movedPending{false};
    std::atomic<Clock::time_point> movedTime{Clock::now()};
    std::atomic<Clock::time_point> loadedTime{Clock::now()};
    std::atomic<bool> pendingForegroundRelease{true};

    StateIntegrity stateIntegrity;
    juce::MemoryBlock lastState;
    std::atomic<bool> stateDirty{false};
    std::atomic<Clock::time_point> lastChangeTime{Clock::now()};
    std::atomic<Clock::time_point> lastSaveRequestTime{Clock::now()};
    std::atomic<bool> isLoadingState{false};
    bool trustPromptPending = false;
    std::deque<Bytes> pendingStates;
};
} // namespace vadezi
