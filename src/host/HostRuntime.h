#pragma once

#include "base/Bytes.h"
#include "base/UniqueFunction.h"
#include "discovery/PluginLists.h"
#include "discovery/RetiredScans.h"
#include "discovery/SearchPathSettings.h"
#include "editors/ForegroundSignals.h"
#include "editors/RawKeyboardTranslator.h"
#include "host/ControlHandler.h"
#include "host/LaunchPool.h"
#include "host/WorkerGroup.h"
#include "host/WorkerSlot.h"
#include "integrity/TrustPrompt.h"
#include "net/SafeWebsocketDeferredSend.h"
#include "protocol/ChannelMessages.h"

#include <boost/json/fwd.hpp>

#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace vadezi
{
class SpareWorker;
class StateIntegrity;
class WorkerSuperprocess;
struct ScanSlot;

// Everything the host runs: its control server, the control connections, the workers it
// supervises, the plug-in lists with each connection's scan, the trust store and the flags
// it shares with its workers. It answers control requests on the control server's thread and
// does everything that touches shared state on the message thread.
class HostRuntime final : private ControlHandler,
                          private juce::Timer,
                          private juce::FocusChangeListener
{
public:
    class WebsocketThread;

    // What the runtime needs from the application around it.
    struct Environment
    {
        // Runs a call later on the message thread, after those queued before it. Any thread.
        std::function<void(UniqueFunction)> callOnMessageThread;
        // The user's settings file. Message thread.
        std::function<juce::PropertiesFile&()> settings;
        // Starts a worker process without waiting for it; false when it could not be started.
        // Control server thread.
        std::function<bool(WorkerSuperprocess&)> spawnWorker;
        // Waits until the worker has opened its channel, then sends it its start-up arguments;
        // false when either failed. On a launching thread for a worker just spawned, on the
        // control server's thread for a spare.
        std::function<bool(WorkerSuperprocess&, const channel::WorkerStartup&)> sendWorkerStartup;
        // Spawns a worker process and waits until it has opened its channel; it then waits for
        // its start-up arguments. False when it could not be started. A thread of the
        // runtime's own; may be empty (no spare is kept).
        std::function<bool(WorkerSuperprocess&)> launchSpareWorker;
        // Runs the waiting part of a launch away from the control server's thread, so that
        // workers requested together start side by side. May be empty: the runtime then runs
        // it on launching threads of its own.
        std::function<void(UniqueFunction)> runLaunch;
        // Asks the user whether to trust an unknown signer (see TrustPrompt::Callbacks::ask).
        std::function<bool(std::function<void(int answer)>)> askTrust;
        // Whether the desktop's active window belongs to a process of the bridge's own
        // executable. Message thread; may be empty (never).
        std::function<bool()> isOwnWindowInFront;
    };

    // Limits well above any real project, so that a web page cannot exhaust the machine's
    // processes; a request beyond them is refused with an error.
    static constexpr int maxWorkersPerConnection = 128;
    static constexpr int maxWorkers = 256;
    // Each group holds a thread, and a port until its web app connects.
    static constexpr std::size_t maxGroups = 32;

    // How long shutdown waits for the control server before ending the process at once.
    static constexpr int serverStopTimeoutMs = 5000;
    static constexpr int foregroundTimerPeriodMs = 50;
    // Launches wait on the child while it starts; a few threads let a project's workers start
    // together without one thread per worker.
    static constexpr int launchingThreads = 8;

    HostRuntime(Environment environment, Bytes keySeed);
    ~HostRuntime() override;

    // Start-up, in this order, on the message thread: the trust store, the search paths and
    // the plug-in lists from the settings, then the control server, which keeps a worker
    // process launched ahead for the next "startWorker" when the environment can launch one.
    void loadSettings();
    void startControlServer();
    // From now on physical keys are forwarded to the web app while a bridge window is in front
    // and the keyboard switch is on.
    void createKeyboardTranslator();
    // Samples the always-on-top signals every 50 ms from now on, while there is anything to
    // decide: a worker, or a bridge window in front (the signals then settle off). Idle, the
    // host does not wake for them; a worker or a change of focus among the bridge's windows
    // starts the sampling again.
    void startForegroundTimer();

    // A physical key, from the raw key source. Message thread.
    void handleRawKey(int makeCode, bool e0, bool e1, bool released);
    // Stops the control server and waits for it (see stopOrExit).
    void shutdown();

    // Forgets every trust decision, here, in the settings and in every worker. Message thread.
    void clearTrustStore();

    // Where scans look, as the user edits it; the next scan uses it as it then stands.
    // Message thread.
    SearchPathSettings& getSearchPathSettings() { return searchPathSettings; }
    // Writes the search paths to the settings file.
    void storeSearchPathSettings();

    // Control requests, on the control server's thread. Errors leave as exceptions.
    void handleControlMessage(std::string_view message, ConnectionUserData& connection) override;

    // The workers that are running or starting. Message thread.
    std::size_t getNumWorkers() const { return workers.size(); }

    // One sample of the always-on-top signals; tells every worker when the decision changed.
    // Message thread.
    void timerCallback() override;
    void globalFocusChanged(juce::Component* focused) override;

    // Asks the thread to stop and waits for it; a thread still running after the time-out ends
    // the process at once with exit code 0, skipping every further clean-up.
    static void stopOrExit(juce::Thread& thread, const std::function<void()>& requestStop,
                           int timeoutMs);

private:
    void connectionOpened(WebsocketConnection& connection,
                          std::shared_ptr<SafeWebsocketDeferredSend::impl> sender) override;
    void connectionClosed(WebsocketConnection& connection) override;

    void startWorker(const boost::json::value& request, ConnectionUserData& connection);
    void createGroup(const boost::json::value& request, ConnectionUserData& connection);
    // Message thread.
    void formGroup(const protocol::ClientCreateGroupMessage& request, std::chrono::nanoseconds timeout,
                   const std::shared_ptr<SafeWebsocketDeferredSend::impl>& sender);
    void endGroup(WorkerGroup* group);

    // Message thread.
    void handlePluginListRequest(protocol::ClientOp op, const std::shared_ptr<ScanSlot>& slot,
                                 const std::shared_ptr<SafeWebsocketDeferredSend::impl>& sender);
    void completeScan(const PluginLists::XmlByArchitecture& lists,
                      const std::shared_ptr<SafeWebsocketDeferredSend::impl>& sender);
    struct RunningWorker
    {
        std::unique_ptr<WorkerSuperprocess> process;
        WorkerSlot slot;
        // The group it serves a slot of, if any.
        WorkerGroup* group = nullptr;
    };

    void addWorker(RunningWorker worker);
    // Any thread.
    void queueAddWorker(std::unique_ptr<WorkerSuperprocess> worker, WorkerSlot slot);
    // A worker spawned by startWorker, until its launching thread has sent it its start-up
    // arguments and handed it to the message thread.
    struct PendingLaunch;
    void completeLaunch(PendingLaunch& launch);
    void removeWorker(WorkerSuperprocess* worker);
    void setKeyboardEnabled(bool enabled);
    void updateProcessGroupForeground();
    // Sends a key to every control connection and tells every worker's editor of it.
    void forwardKey(const protocol::KeyDescription& key);

    void callOnMessageThread(UniqueFunction call);
    juce::PropertiesFile& getUserSettings();

    Environment environment;
    Bytes keySeed;
    std::unique_ptr<StateIntegrity> trustStore;
    std::unique_ptr<TrustPrompt> trustPrompt;
    PluginLists pluginLists;
    SearchPathSettings searchPathSettings;
    std::vector<std::string> architectures{PluginLists::nativeArchitecture};
    std::list<RunningWorker> workers;
    std::list<std::unique_ptr<WorkerGroup>> groups;
    // Workers started and not yet removed: the slots taken on the control server's thread.
    WorkerSlot::Count workerTotal = std::make_shared<std::atomic<int>>(0);

    // The accepted control connections, each with its sender.
    std::mutex connectionsLock;
    std::map<WebsocketConnection*, std::shared_ptr<SafeWebsocketDeferredSend::impl>>
        connectionSenders;

    std::atomic<bool> alwaysOnTopRequested{false};
    // Whether startForegroundTimer has been called: only from then on do workers and focus
    // changes start the timer.
    bool foregroundWatched = false;
    ForegroundSignals foreground;
    bool keyboardEnabled = true;
    std::unique_ptr<RawKeyboardTranslator> rawKeyboard;

    // Scans replaced or left by their connection, ending off the message and server threads.
    std::shared_ptr<RetiredScans> retiredScans = std::make_shared<RetiredScans>();
    std::unique_ptr<WebsocketThread> websocketThread;
    // Taken from on the control server's thread; ended only once that thread has stopped.
    std::unique_ptr<SpareWorker> spareWorker;
    // Ended before the workers; its jobs use the runtime.
    std::unique_ptr<LaunchPool> launches;
};
} // namespace vadezi
