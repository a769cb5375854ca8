#pragma once

#include "app/Log.h"
#include "app/PendingCallQueue.h"
#include "discovery/PluginLists.h"
#include "discovery/SearchPathSettings.h"
#include "integrity/Bytes.h"
#include "net/SafeWebsocketDeferredSend.h"

#include <boost/json/fwd.hpp>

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
namespace platform
{
class SingleInstanceLock;
}
class StateIntegrity;
class TrustPrompt;
class VadeziPluginTrayIconComponent;
class WebsocketConnection;
class WorkerSuperprocess;
struct ScanSlot;

// The application object. One executable plays three roles chosen from the command line: the
// host (a normal start), the plug-in scanner child and the worker child. Everything the host
// owns is a member here; other parts reach it through getInstance().
class VadeziPluginHost : public juce::JUCEApplication, private juce::AsyncUpdater
{
public:
    class WebsocketThread;

    // How long shutdown waits for the control server before ending the process at once.
    static constexpr int serverStopTimeoutMs = 5000;

    VadeziPluginHost();
    ~VadeziPluginHost() override;

    static VadeziPluginHost& getInstance();

    const juce::String getApplicationName() override { return "Nimbrel Vadezi"; }
    const juce::String getApplicationVersion() override { return "1.0.20"; }
    bool moreThanOneInstanceAllowed() override;
    void initialise(const juce::String& commandLineParameters) override;
    void shutdown() override;
    void unhandledException(const std::exception* exception, const juce::String& sourceFilename,
                            int lineNumber) override;

    // Runs the call on the message thread, after the calls queued before it. Any thread.
    void callOnMessageThread(UniqueFunction call);

    juce::PropertiesFile& getUserSettings() { return *settings.getUserSettings(); }

    // Keeps changed search path settings for the next scan. Message thread.
    void storeSearchPathSettings();
    // Forgets every trust decision, here, in the settings and in every worker. Message thread.
    void clearTrustStore();

    // Asks the thread to stop and waits for it; a thread still running after the time-out ends
    // the process at once with exit code 0, skipping every further clean-up.
    static void stopOrExit(juce::Thread& thread, const std::function<void()>& requestStop,
                           int timeoutMs);

private:
    void handleAsyncUpdate() override;
    void startHost();
    void loadKeySeed();
    void loadTrustStore();
    void createTrayIcon();

    // Control requests, on the control server's thread. Errors leave as exceptions.
    void handleControlMessage(std::string_view message, WebsocketConnection& connection);
    void startWorker(const boost::json::value& request,
                     std::shared_ptr<SafeWebsocketDeferredSend::impl> sender);

    // Message thread.
    void handlePluginListRequest(protocol::ClientOp op, const std::shared_ptr<ScanSlot>& slot,
                                 const std::shared_ptr<SafeWebsocketDeferredSend::impl>& sender);
    void completeScan(const PluginLists::XmlByArchitecture& lists,
                      const std::shared_ptr<SafeWebsocketDeferredSend::impl>& sender);
    void addWorker(std::unique_ptr<WorkerSuperprocess> worker);
    void removeWorker(WorkerSuperprocess* worker);
    void setKeyboardEnabled(bool enabled);
    void updateProcessGroupForeground();

    LineLogger logger;
    juce::ApplicationProperties settings;
    std::unique_ptr<platform::SingleInstanceLock> hostLock;
    std::unique_ptr<juce::ChildProcessWorker> childRole;
    PluginLists pluginLists;
    std::unique_ptr<WebsocketThread> websocketThread;
    PendingCallQueue pendingCalls;
    std::list<std::unique_ptr<WorkerSuperprocess>> workers;

    std::mutex connectionsLock;
    std::map<WebsocketConnection*, std::function<void()>> connectionClosers;
    std::map<WebsocketConnection*, std::shared_ptr<SafeWebsocketDeferredSend::impl>>
        connectionSenders;

    std::atomic<bool> alwaysOnTopRequested{false};
    std::atomic<bool> dAlwaysOnTop{false};
    Bytes keySeed;
    std::unique_ptr<StateIntegrity> trustStore;
    std::unique_ptr<TrustPrompt> trustPrompt;
    std::unique_ptr<VadeziPluginTrayIconComponent> trayIcon;
    std::vector<std::string> architectures{PluginLists::nativeArchitecture};
    bool anyOwnWindowForeground = false;
    std::atomic<bool> dIsAnyForeground{false};
    bool keyboardEnabled = true;
    SearchPathSettings searchPathSettings;
};
} // namespace vadezi
