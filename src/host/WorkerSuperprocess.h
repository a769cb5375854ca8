#pragma once

#include "base/Bytes.h"
#include "net/ChildProcessCoordinator.h"
#include "protocol/ChannelMessages.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <span>
#include <string>

namespace vadezi
{
// The host's supervision of one worker process: launches it, sends it its start-up arguments
// and relays what it reports. The callbacks run on the channel's threads and must do no more
// than queue work or send through a deferred sender. Destroying the object ends the worker.
class WorkerSuperprocess final : public ChildProcessCoordinator
{
public:
    struct Callbacks
    {
        std::function<void(int port)> onStarted;
        std::function<void()> onForegroundChanged;
        std::function<void(WorkerSuperprocess*)> onConnectionLost;
        std::function<void(std::span<const std::uint8_t> publicKey)> onTrustQuery;
        std::function<void(bool)> onKeyboardEnabled;
    };

    static constexpr int channelTimeoutMs = 8000;
    // How long a worker whose channel is lost is given to be seen ending.
    static constexpr std::chrono::milliseconds exitWait{500};

    explicit WorkerSuperprocess(Callbacks callbacks);
    ~WorkerSuperprocess() override;

    // Starts the executable in its worker role without waiting for it; false when the process
    // could not be started.
    bool spawn(const juce::File& executable);
    // Waits until the spawned worker has opened its channel (see
    // ChildProcessCoordinator::connectToWorkerProcess); true at once after the first success.
    bool connect();
    // Both: a worker that then waits for its start-up arguments.
    bool launch(const juce::File& executable);
    // Sends a connected worker its start-up arguments, its first message.
    bool sendStartup(const channel::WorkerStartup& startup);

    // Replaces the callbacks, for a worker launched ahead that is now claimed. A connection
    // lost before this call is reported to the new callbacks at once. Any thread.
    void setCallbacks(Callbacks replacement);
    // Whether the channel to the worker has been lost.
    bool isConnectionLost() const;

    void sendKeyboardEnabled(bool value);
    void sendShouldStayOnTop(bool value);
    void sendTrustResolution(const juce::XmlElement& trustStore);
    void sendKeyboardActivity();
    void sendGroupJoin(const channel::GroupJoin& join);
    void sendGroupLeave();

    // The token the web app connects with; set before the worker is handed to the web app.
    void setBearerToken(std::string token) { bearerToken = std::move(token); }
    // Whether this worker listens on `port` for the web app with `token` (compared in
    // constant time): how a web app proves a worker is its own. Any thread once started.
    bool isServing(int port, std::string_view token) const;

    // Whether one of the worker's windows is in front, as it last reported.
    bool isForeground() const { return foreground.load(); }

    // Why a worker whose channel is lost ended, and with which plug-in.
    struct EndReport
    {
        // "closed", "idle", "badBlock" or "crashed" as the worker said (with the signal's
        // name for a crash); otherwise "killed" when the process is gone, "lostChannel" when it
        // still runs.
        std::string reason;
        std::string signal;
        std::string plugin;
    };
    // Any thread, once the connection is lost.
    EndReport endReport() const;

private:
    void handleMessageFromWorker(const juce::MemoryBlock& message) override;
    void handleConnectionLost() override;
    void send(const juce::XmlElement& message);

    mutable std::mutex callbacksLock;
    Callbacks callbacks;
    bool connectionLost = false;
    bool connected = false;
    std::atomic<bool> foreground{false};
    std::atomic<int> servingPort{0};
    std::string bearerToken;
    // What the worker said of its plug-in and its end; guarded by callbacksLock.
    EndReport ending;
};
} // namespace vadezi
