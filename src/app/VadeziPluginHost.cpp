#include "app/VadeziPluginHost.h"
#include "app/Log.h"

#include "app/ChildRoles.h"
#include "app/KeySeedCredential.h"
#include "app/Settings.h"
#include "app/VadeziPluginTrayIconComponent.h"
#include "discovery/PluginScannerSubprocess.h"
#include "host/WebsocketThread.h"
#include "host/WorkerSuperprocess.h"
#include "integrity/StateIntegrity.h"
#include "integrity/TrustPrompt.h"
#include "platform/Display.h"
#include "platform/ProcessGuards.h"
#include "platform/SingleInstanceLock.h"
#include "platform/TerminationSignals.h"
#include "worker/WorkerSubprocess.h"

#include <exception>
#include <unistd.h>

namespace vadezi
{
namespace
{
constexpr int scannerPingTimeoutMs = 0; // JUCE's default, 8000 ms
constexpr int workerPingTimeoutMs = 8000;
} // namespace

VadeziPluginHost::VadeziPluginHost() = default;

VadeziPluginHost::~VadeziPluginHost()
{
    trayIcon.reset();
    wipe(keySeed);
    juce::Logger::setCurrentLogger(nullptr);
}

VadeziPluginHost& VadeziPluginHost::getInstance()
{
    return *static_cast<VadeziPluginHost*>(juce::JUCEApplicationBase::getInstance());
}

// Children run beside their host; the host itself is single-instance per user, through a lock
// next to the user's settings file taken in initialise. JUCE's own lock on Linux is one file
// for every user of the machine, which would keep a second user's host from starting.
bool VadeziPluginHost::moreThanOneInstanceAllowed()
{
    return true;
}

void VadeziPluginHost::initialise(const juce::String& commandLineParameters)
{
    juce::Logger::setCurrentLogger(&logger);
    settings.setStorageParameters(settings::fileOptions());

    auto scanner = std::make_unique<PluginScannerSubprocess>();
    if (scanner->initialiseFromCommandLine(commandLineParameters, roles::scanner,
                                           scannerPingTimeoutMs))
    {
        platform::enterSilentCrashMode();
        platform::shareParentOutput();
        childRole = std::move(scanner);
        return;
    }

    auto worker = std::make_unique<WorkerSubprocess>();
    if (worker->initialiseFromCommandLine(commandLineParameters, roles::worker,
                                          workerPingTimeoutMs))
    {
        platform::enterSilentCrashMode();
        platform::shareParentOutput();
        childRole = std::move(worker);
        return;
    }

    const auto lockFile = getUserSettings().getFile().getSiblingFile("Nimbrel Vadezi.lock");
    lockFile.getParentDirectory().createDirectory();
    hostLock = platform::SingleInstanceLock::acquire(lockFile.getFullPathName().toStdString());
    if (hostLock == nullptr)
    {
        quit();
        return;
    }
    platform::reapChildrenAutomatically();
    platform::lendOutputToChildren();
    platform::onTerminationRequest([this] { systemRequestedQuit(); });
    callOnMessageThread([this] { startHost(); });
}

void VadeziPluginHost::startHost()
{
    loadKeySeed();
    loadTrustStore();
    if (const auto stored = getUserSettings().getXmlValue(settings::searchPathsKey))
        searchPathSettings = SearchPathSettings::fromXml(*stored);
    createTrayIcon();
    pluginLists.loadXml(getUserSettings().getXmlValue(settings::pluginListsKey).get());
    websocketThread = std::make_unique<WebsocketThread>(*this);
    websocketThread->startThread();
}

void VadeziPluginHost::loadKeySeed()
{
    auto credentials = platform::createDesktopCredentialStore();
    keySeed = loadOrCreateKeySeed(*credentials);
}

void VadeziPluginHost::loadTrustStore()
{
    trustStore = std::make_unique<StateIntegrity>(keySeed);
    TrustPrompt::Callbacks callbacks;
    callbacks.callOnMessageThread = [this](UniqueFunction call) {
        callOnMessageThread(std::move(call));
    };
    callbacks.ask = [](std::function<void(int)> onAnswer) {
        if (!platform::hasDisplay())
        {
            logLine("No display to ask whether to trust the signer of a plug-in state");
            return false;
        }
        juce::NativeMessageBox::showAsync(
            juce::MessageBoxOptions()
                .withIconType(juce::MessageBoxIconType::WarningIcon)
                .withTitle("Nimbrel Vadezi")
                .withMessage("Nimbrel is attempting to load VST settings from an unrecognized "
                             "source.\n\nLoading untrusted VST settings may lead to compromise of "
                             "your device. Be sure you trust the author of the project before "
                             "continuing.\n\nLoad untrusted settings?")
                .withButton("Yes")
                .withButton("No"),
            std::move(onAnswer));
        return true;
    };
    callbacks.store = [this](const juce::XmlElement& store) {
        getUserSettings().setValue(settings::trustStoreKey, &store);
        getUserSettings().saveIfNeeded();
    };
    callbacks.broadcast = [this](const juce::XmlElement& store) {
        for (auto& worker : workers)
            worker->sendTrustResolution(store);
    };
    trustPrompt = std::make_unique<TrustPrompt>(*trustStore, std::move(callbacks));

    try
    {
        if (const auto stored = getUserSettings().getXmlValue(settings::trustStoreKey))
            trustStore->loadXml(*stored);
    }
    catch (const std::exception& error)
    {
        logLine("Failed to load trust store from app settings: ", error.what());
    }
}

void VadeziPluginHost::createTrayIcon()
{
    if (!platform::hasDisplay() || !platform::hasNotificationArea())
    {
        logLine("No notification area on this desktop; running without a tray icon");
        return;
    }
    trayIcon = std::make_unique<VadeziPluginTrayIconComponent>([this] { clearTrustStore(); },
                                                               nullptr, nullptr);
}

void VadeziPluginHost::clearTrustStore()
{
    trustPrompt->clearTrustStore();
}

void VadeziPluginHost::storeSearchPathSettings()
{
    getUserSettings().setValue(settings::searchPathsKey, searchPathSettings.toXml().get());
}

void VadeziPluginHost::shutdown()
{
    if (websocketThread != nullptr && websocketThread->isThreadRunning())
        stopOrExit(
            *websocketThread, [this] { websocketThread->stopServer(); }, serverStopTimeoutMs);
}

void VadeziPluginHost::stopOrExit(juce::Thread& thread, const std::function<void()>& requestStop,
                                  int timeoutMs)
{
    requestStop();
    if (!thread.waitForThreadToExit(timeoutMs))
    {
        platform::enterSilentCrashMode();
        _exit(0);
    }
}

void VadeziPluginHost::unhandledException(const std::exception* exception,
                                          const juce::String& sourceFilename, int lineNumber)
{
    if (exception != nullptr)
        logLine("unhandled exception: ", exception->what(), " raised at ", sourceFilename, ":",
                lineNumber);
    else
        logLine("unhandled exception raised at ", sourceFilename, ":", lineNumber);
    std::terminate();
}

void VadeziPluginHost::callOnMessageThread(UniqueFunction call)
{
    pendingCalls.push(std::move(call));
    triggerAsyncUpdate();
}

void VadeziPluginHost::handleAsyncUpdate()
{
    pendingCalls.drain();
}
} // namespace vadezi
