#pragma once

#include "base/UniqueFunction.h"
#include "editors/PluginWindow.h"
#include "integrity/StateIntegrity.h"
#include "protocol/ControlMessages.h"
#include "worker/BlockProcessor.h"
#include "worker/BoundedTaskRing.h"
#include "worker/StatsReporter.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

namespace vadezi
{
// Hosts the worker's one plug-in instance on the message thread: loads it, hands it to its
// BlockProcessor (all the realtime thread does with it), shows its editor, signs and verifies
// its state, and reports to the web app through the callbacks. Other threads hand work to the
// message thread through post() and tryPost() below.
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
        // Every stats interval while the web app wants them (message thread).
        std::function<void(protocol::WorkerStats)> onStats;
    };

    // Tasks from the realtime thread that may wait for the message thread at once.
    static constexpr std::size_t taskQueueCapacity = 100;
    // Loads that wait for the user's trust decision; a web app waits for one answer at a time,
    // so more than this only fills memory.
    static constexpr std::size_t maxPendingStates = 32;

    // Realtime thread. Throws "Wrong seed size" for a bad seed, and for audio settings outside
    // the worker's limits.
    ConnectionWorker(const juce::PluginDescription& description, int bufferSize, int sampleRate,
                     std::span<const std::uint8_t> keySeed, Callbacks callbacks);
    // Message thread, after the realtime thread has ended.
    ~ConnectionWorker() override;

    // The realtime thread's part; the only member it calls besides the requests below.
    BlockProcessor& blockProcessor() { return processing; }

    // The host's messages (the channel thread); each only hands its work to the message
    // thread, and none is ever dropped.
    // The host's "should stay on top": the editor window is shown only while it is true.
    void setAlwaysOnTop(bool value);
    // The host's keyboard switch, shown in the editor window.
    void setKeyboardEnabled(bool value);
    // A key went to the web app; the editor window flashes its dot.
    void showKeyboardActivity();
    // The host's trust store after a trust decision.
    void requestTrustResolution(std::unique_ptr<juce::XmlElement> trustStore);

    // The web app's requests (the realtime thread); each only hands its work to the message
    // thread, and returns false when `taskQueueCapacity` tasks wait there already: the caller
    // then answers the web app with an error.
    // A window opened by it is drawn at `scale` (the desktop's when absent); throws, with a text
    // for the web app, for a scale outside 1 to 4.
    [[nodiscard]] bool requestEditorOpen(std::optional<juce::Point<int>> position,
                                         std::optional<double> scale);
    [[nodiscard]] bool requestEditorClose();
    // The plug-in's state is sent unless it equals the last one sent or loaded.
    [[nodiscard]] bool requestStateSave();
    // The load of a signed state, in Base64 as it came; it is decoded on the message thread.
    [[nodiscard]] bool requestStateLoad(std::string encodedEnvelope);
    // A request too large to parse on the realtime thread, parsed on the message thread; a
    // "loadState" is loaded as above, anything else answered with an error.
    [[nodiscard]] bool requestLargeMessage(std::string request);
    // "stats" every `interval` milliseconds, or none for 0; throws, with a text for the web
    // app, for an interval outside 100 to 10000.
    [[nodiscard]] bool requestStatsInterval(int interval);

private:
    void closeEditor();
    // Back to the quick ticks at once, for an editor that has just opened or moved.
    void tickQuickly();
    // Any thread: the plug-in reported a change, to be looked at by the next quick tick.
    void noteChange();
    // What the editor window reports.
    void editorOpenedAt(juce::Point<int> topLeft) override;
    void editorMoved(juce::Point<int> topLeft) override;
    void editorCloseButtonPressed() override;
    void claimForeground(bool claim) override;
    void keyboardSwitched(bool enabled) override;

    // The two ways work reaches the message thread. post() never drops a task: for threads that
    // may wait on a lock. tryPost() never waits: the realtime thread's lock-free ring, which
    // refuses a task when full; the task is then left with the caller.
    void post(UniqueFunction task);
    [[nodiscard]] bool tryPost(UniqueFunction& task);
    void runTask(UniqueFunction& task);

    void loadPlugin();
    void loadEncodedState(std::string_view encodedEnvelope);
    void install(std::unique_ptr<juce::AudioPluginInstance> instance);
    // Message thread: reads every parameter; true when a value differs from the cache.
    bool refreshValueCache();
    void markDirty();

    void showEditor(std::optional<juce::Point<int>> position, std::optional<double> scale);
    void dismissEditor();
    // Shows the window while the host wants it on top and no trust question is open; hides
    // it otherwise.
    void applyWindowVisibility();

    // Message thread: the timer's saves, after changes have settled and now and then.
    void saveStateSoon(bool periodic);
    void saveStateNow(bool periodic);
    bool loadStateEnvelope(const Bytes& envelope);
    void resolveTrust(const juce::XmlElement& trustStore);

    void handleAsyncUpdate() override;
    void timerCallback() override;
    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float value) override;
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override;
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) override;
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index) override;

    Callbacks callbacks;
    BlockProcessor processing;
    StatsReporter statsReporter;

    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<juce::AudioPluginFormatManager> formatManager;
    juce::PluginDescription description;

    BoundedTaskRing<UniqueFunction, taskQueueCapacity> realtimeTasks;
    std::mutex otherTasksLock;
    std::deque<UniqueFunction> otherTasks;
    std::counting_semaphore<> triggerAsyncUpdateSema{0};
    std::atomic<bool> stopWakeThread{false};
    // The processed-block count at the last tick: blocks since then keep the timer quick.
    std::uint64_t blocksAtLastTick = 0;
    // Whether the timer ticks at its idle pace; a change seen meanwhile asks the message thread
    // for quick ticks at once, through quickTicksWanted and the wake thread.
    std::atomic<bool> idleTicks{false};
    std::atomic<bool> quickTicksWanted{false};
    std::thread wakeThread;

    std::atomic<int> gesturesActive{0};
    // Raised by the plug-in's notifications, on whatever thread it sends them; the timer
    // compares the values on the message thread.
    std::atomic<bool> parameterValuesChanged{false};
    std::atomic<bool> parameterInfoChanged{false};
    std::vector<juce::AudioProcessorParameter*> parameters;
    std::vector<float> valueCache;

    bool alwaysOnTop = false;
    bool keyboardEnabled = false;
    std::unique_ptr<PluginWindow> window;
    // A move is reported once the window has stayed put for a while, so that a drag yields
    // one report, and only when it ends somewhere else than the web app was last told: the
    // window manager may pass the window through other places as it shows it.
    juce::Point<int> lastPosition;
    juce::Point<int> reportedPosition;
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
