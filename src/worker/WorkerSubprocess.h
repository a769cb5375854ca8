#pragma once

#include "net/ChildProcessWorker.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

namespace vadezi
{
class WebsocketThread;

// The worker role: receives its start-up arguments from the host over the child-process
// channel, runs the realtime server, relays its reports to the host and ends the process when
// the channel is lost, when the realtime connection ends, or when no web app connects within
// ten seconds. The end runs on the message thread; should it not come within the exit
// deadline (a plug-in stuck in its editor, say), a thread of its own ends the process at once.
class WorkerSubprocess final : public ChildProcessWorker,
                               private juce::AsyncUpdater,
                               private juce::Timer
{
public:
    static constexpr auto idleLimit = std::chrono::seconds(10);
    static constexpr std::chrono::milliseconds defaultExitDeadline{5000};

    // Reads the stored plug-in lists ("pluginLists"), when the start-up arguments arrive.
    using PluginListsSource = std::function<std::unique_ptr<juce::XmlElement>()>;

    explicit WorkerSubprocess(PluginListsSource pluginLists,
                              std::chrono::milliseconds exitDeadline = defaultExitDeadline);
    ~WorkerSubprocess() override;

    void handleMessageFromCoordinator(const juce::MemoryBlock& message) override;
    void handleConnectionLost() override;

    void sendStarted(int port);
    void sendForegroundChanged(bool foreground);
    void sendTrustQuery(std::span<const std::uint8_t> publicKey);
    void sendKeyboardEnabled(bool value);
    void sendPluginChosen(const std::string& identifier);

private:
    void startup(juce::XmlElement* arguments);
    void send(const juce::XmlElement& message);
    // Starts the end, from any thread; a reason is told to the host first.
    void end(std::string_view reason = {});
    void handleAsyncUpdate() override;
    // Message thread: from now on no server starts, and the running one has ended.
    void stopRealtimeServer();
    void timerCallback() override;

    PluginListsSource pluginLists;
    const std::chrono::milliseconds exitDeadline;
    std::atomic<bool> ending{false};
    // The channel thread starts the server and hands it the host's values; the message thread
    // takes it down. The lock guards the pointer, and shuttingDown with it.
    std::mutex realtimeServerLock;
    std::unique_ptr<WebsocketThread> realtimeServer;
    std::atomic<bool> started{false};
    std::chrono::steady_clock::time_point idleSince;
    std::atomic<bool> idleWatchArmed{false};
    std::atomic<bool> foregroundReported{false};
    bool shuttingDown = false;
};
} // namespace vadezi
