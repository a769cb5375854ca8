#pragma once

#include "app/PendingCallQueue.h"
#include "integrity/Bytes.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

namespace vadezi
{
class StateIntegrity;

// The application object. One executable plays three roles chosen from the command line: the
// host (a normal start), the plug-in scanner child and the worker child. Everything the host
// owns is a member here; other parts reach it through getInstance().
class VadeziPluginHost : public juce::JUCEApplication, private juce::AsyncUpdater
{
public:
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

    // True for the command lines the host gives its children: these may run beside a host.
    static bool isChildRoleCommandLine(const juce::String& commandLineParameters);

private:
    void handleAsyncUpdate() override;
    void startHost();
    void loadKeySeed();
    void loadTrustStore();

    juce::ApplicationProperties settings;
    std::unique_ptr<juce::ChildProcessWorker> childRole;
    PendingCallQueue pendingCalls;
    Bytes keySeed;
    std::unique_ptr<StateIntegrity> trustStore;
    std::vector<juce::String> architectures{"native"};
};
} // namespace vadezi
