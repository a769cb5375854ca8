#pragma once

#include "base/Log.h"
#include "base/PendingCallQueue.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace vadezi
{
namespace platform
{
class ForegroundWindow;
class RawKeySource;
class SecondStartSignal;
class SingleInstanceLock;
} // namespace platform
class ChildProcessWorker;
class HostRuntime;
class HostWindow;
class PluginSearchPathEditor;
class Tray;
class Updater;

// The application object. One executable plays three roles chosen from the command line: the
// host (a normal start), the plug-in scanner child and the worker child. It picks the role,
// owns the part that plays it and, in the host, the tray icon.
class VadeziPluginHost : public juce::JUCEApplication, private juce::AsyncUpdater
{
public:
    VadeziPluginHost();
    ~VadeziPluginHost() override;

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

private:
    void handleAsyncUpdate() override;
    void startHost();
    // Logs what the desktop is and what it cannot do for the host's windows, and draws those at
    // its scale.
    void describeDesktop();
    void openPluginSearchPathEditor();
    // The host's own window, in front; for desktops without a tray and for a second start.
    void showHostWindow();

    LineLogger logger;
    juce::ApplicationProperties settings;
    std::unique_ptr<platform::SingleInstanceLock> hostLock;
    std::unique_ptr<platform::SecondStartSignal> secondStarts;
    std::unique_ptr<ChildProcessWorker> childRole;
    PendingCallQueue pendingCalls;
    std::unique_ptr<platform::ForegroundWindow> foregroundWindow;
    std::unique_ptr<HostRuntime> runtime;
    std::unique_ptr<platform::RawKeySource> rawKeys;
    std::unique_ptr<Tray> tray;
    std::unique_ptr<HostWindow> hostWindow;
    std::unique_ptr<Updater> updater;
    std::unique_ptr<PluginSearchPathEditor> searchPathEditor;
};
} // namespace vadezi
