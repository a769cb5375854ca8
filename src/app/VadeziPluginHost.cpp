#include "app/VadeziPluginHost.h"

#include "app/HostMessageBox.h"
#include "app/HostWindow.h"
#include "app/KeySeedCredential.h"
#include "app/Tray.h"
#include "app/Updater.h"
#include "base/ChildRoles.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "discovery/PluginScannerSubprocess.h"
#include "discovery/PluginSearchPathEditor.h"
#include "host/HostRuntime.h"
#include "host/WorkerSuperprocess.h"
#include "platform/ChildProcess.h"
#include "platform/DesktopScale.h"
#include "platform/Display.h"
#include "platform/ForegroundWindow.h"
#include "platform/ProcessGuards.h"
#include "platform/RawKeySource.h"
#include "platform/SecondStartSignal.h"
#include "platform/SingleInstanceLock.h"
#include "platform/TerminationSignals.h"
#include "worker/WorkerSubprocess.h"

#include <chrono>
#include <cstdlib>
#include <exception>

namespace vadezi
{
namespace
{
constexpr int scannerPingTimeoutMs = 0; // JUCE's default, 8000 ms
constexpr int workerPingTimeoutMs = 8000;
// How long a child told to end may take when the host itself is quitting.
constexpr std::chrono::milliseconds childEndGraceAtExit{2000};

// The question put to the user about a plug-in state from an unknown signer; false when
// there is no display to ask on.
bool askWhetherToTrust(std::function<void(int)> onAnswer)
{
    if (!platform::hasDisplay())
    {
        logLine("No display to ask whether to trust the signer of a plug-in state");
        return false;
    }
    HostMessageBox::show(juce::MessageBoxIconType::WarningIcon,
                         "Nimbrel is attempting to load VST settings from an unrecognized "
                         "source.\n\nLoading untrusted VST settings may lead to compromise of "
                         "your device. Be sure you trust the author of the project before "
                         "continuing.\n\nLoad untrusted settings?",
                         {{"Yes", 1, juce::KeyPress(juce::KeyPress::returnKey)},
                          {"No", 0, juce::KeyPress(juce::KeyPress::escapeKey)}},
                         std::move(onAnswer), HostMessageBox::Focus::leave);
    return true;
}
} // namespace

VadeziPluginHost::VadeziPluginHost() = default;

VadeziPluginHost::~VadeziPluginHost()
{
    secondStarts.reset();
    hostWindow.reset();
    tray.reset();
    updater.reset();
    searchPathEditor.reset();
    rawKeys.reset();
    runtime.reset();
    // The workers and scanners were told to end; none may outlive the host.
    platform::finishEndingChildProcesses(childEndGraceAtExit);
    juce::Logger::setCurrentLogger(nullptr);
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

    // A child takes over its parent's output and its crash handling before its channel opens:
    // the first messages may come at once, and what they start logs and may crash.
    if (roles::isChildArgument(commandLineParameters.trim().toStdString()))
    {
        platform::enterSilentCrashMode();
        platform::shareParentOutput();
    }

    auto scanner = std::make_unique<PluginScannerSubprocess>();
    if (scanner->initialiseFromCommandLine(commandLineParameters, roles::scanner,
                                           scannerPingTimeoutMs))
    {
        childRole = std::move(scanner);
        return;
    }

    // The worker reads the stored plug-in lists when its start-up arguments arrive.
    auto worker = std::make_unique<WorkerSubprocess>(
        [this] { return getUserSettings().getXmlValue(settings::pluginListsKey); });
    if (worker->initialiseFromCommandLine(commandLineParameters, roles::worker,
                                          workerPingTimeoutMs))
    {
        childRole = std::move(worker);
        return;
    }

    const auto lockFile = getUserSettings().getFile().getSiblingFile("Nimbrel Vadezi.lock");
    lockFile.getParentDirectory().createDirectory();
    hostLock = platform::SingleInstanceLock::acquire(lockFile.getFullPathName().toStdString());
    const auto signalPath =
        lockFile.getSiblingFile("Nimbrel Vadezi.socket").getFullPathName().toStdString();
    if (hostLock == nullptr)
    {
        // Started again from the application menu, say: the running host shows its window.
        logLine(platform::SecondStartSignal::send(signalPath)
                    ? "Nimbrel Vadezi runs already; it was asked to show its window"
                    : "Nimbrel Vadezi runs already, but did not take the request to show its "
                      "window");
        quit();
        return;
    }
    std::string whyNot;
    secondStarts = platform::SecondStartSignal::listen(
        signalPath, [this] { callOnMessageThread([this] { showHostWindow(); }); }, &whyNot);
    if (secondStarts == nullptr)
        logLine("A second start cannot reach this host: ", whyNot);
    platform::reapChildrenAutomatically();
    platform::lendOutputToChildren();
    platform::onTerminationRequest([this] { systemRequestedQuit(); });
    callOnMessageThread([this] { startHost(); });
}

void VadeziPluginHost::startHost()
{
    describeDesktop();
    auto credentials = platform::createDesktopCredentialStore();
    HostRuntime::Environment environment;
    environment.callOnMessageThread = [this](UniqueFunction call) {
        callOnMessageThread(std::move(call));
    };
    environment.settings = [this]() -> juce::PropertiesFile& { return getUserSettings(); };
    const auto executable = juce::File::getSpecialLocation(juce::File::currentExecutableFile);
    environment.spawnWorker = [executable](WorkerSuperprocess& worker) {
        return worker.spawn(executable);
    };
    environment.sendWorkerStartup = [](WorkerSuperprocess& worker,
                                       const channel::WorkerStartup& startup) {
        return worker.connect() && worker.sendStartup(startup);
    };
    environment.launchSpareWorker = [executable](WorkerSuperprocess& worker) {
        return worker.launch(executable);
    };
    environment.askTrust = askWhetherToTrust;
    foregroundWindow = std::make_unique<platform::ForegroundWindow>();
    environment.isOwnWindowInFront = [this, executable =
                                                platform::ForegroundWindow::ownExecutablePath()] {
        return foregroundWindow->isFromExecutable(executable);
    };
    runtime =
        std::make_unique<HostRuntime>(std::move(environment), loadOrCreateKeySeed(*credentials));
    runtime->loadSettings();
    updater = std::make_unique<Updater>();
    updater->setAppcastUrl(VADEZI_APPCAST_URL);
    updater->setCanShutdownCallback([] { return true; });
    updater->setShutdownRequestCallback([] { juce::JUCEApplicationBase::quit(); });
    Tray::Actions actions;
    actions.checkForUpdates = [this] { updater->checkUpdateWithUi(); };
    actions.clearTrustStore = [this] { runtime->clearTrustStore(); };
    actions.editSearchPaths = [this] { openPluginSearchPathEditor(); };
    actions.quit = [] { juce::JUCEApplicationBase::quit(); };
    actions.activate = [this] { showHostWindow(); };
    tray = std::make_unique<Tray>(
        std::move(actions), [this](UniqueFunction call) { callOnMessageThread(std::move(call)); },
        [this] { showHostWindow(); });
    runtime->startControlServer();
    rawKeys = platform::RawKeySource::start([this](const platform::RawKeySource::Event& key) {
        callOnMessageThread([this, key] {
            if (runtime != nullptr)
                runtime->handleRawKey(key.makeCode, key.e0, false, key.released);
        });
    });
    runtime->createKeyboardTranslator();
    runtime->startForegroundTimer();
}

void VadeziPluginHost::openPluginSearchPathEditor()
{
    if (searchPathEditor == nullptr)
        searchPathEditor = std::make_unique<PluginSearchPathEditor>(
            runtime->getSearchPathSettings(),
            [this] {
                // Gone at once for the menu, destroyed once its own close handler has returned.
                std::shared_ptr<PluginSearchPathEditor> closing = std::move(searchPathEditor);
                juce::MessageManager::callAsync([closing] {});
            },
            [this] { runtime->storeSearchPathSettings(); });
    searchPathEditor->toFront(true);
}

void VadeziPluginHost::describeDesktop()
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread of ours starts.
    const char* session = std::getenv("XDG_SESSION_TYPE");
    logLine("Session type: ", session != nullptr && *session != '\0' ? session : "not set");
    // Editors float above other programs through this state; without it they cannot.
    if (platform::hasDisplay() && platform::windowManagerSupports("_NET_WM_STATE_ABOVE") != true)
        logLine("The window manager does not keep windows above others (_NET_WM_STATE_ABOVE): "
                "plug-in editors may be hidden behind the web page");

    // The host's own windows (its window, the search path editor, message boxes, the tray's
    // menu) at the desktop's scale, beyond what JUCE already takes from the display.
    const auto scale = platform::readDesktopScale();
    if (scale.source.empty() || !platform::hasDisplay())
        return;
    auto& desktop = juce::Desktop::getInstance();
    double display = 1.0;
    if (const auto* primary = desktop.getDisplays().getPrimaryDisplay(); primary != nullptr)
        if (primary->scale > 0.0)
            display = primary->scale;
    desktop.setGlobalScaleFactor(static_cast<float>(scale.scale / display));
    logLine("Host windows at scale ", scale.scale, " (desktop: ", scale.source, ")");
}

void VadeziPluginHost::showHostWindow()
{
    if (!platform::hasDisplay())
    {
        logLine("No display to show the host window on");
        return;
    }
    if (hostWindow == nullptr)
        hostWindow = std::make_unique<HostWindow>(
            [this] { return runtime != nullptr ? runtime->getNumWorkers() : 0; },
            [this](int item) {
                if (tray != nullptr)
                    tray->choose(item);
            });
    hostWindow->present();
    logLine("Showing the host window");
}

void VadeziPluginHost::shutdown()
{
    // The key reader's thread ends before its X connection closes.
    rawKeys.reset();
    if (runtime != nullptr)
        runtime->shutdown();
}

void VadeziPluginHost::unhandledException(const std::exception* exception,
                                          const juce::String& sourceFilename, int lineNumber)
{
    if (exception != nullptr)
        logLine("unhandled exception: ", exception->what(), " raised at ", sourceFilename, ":",
                lineNumber);
    else
        logLine("unhandled exception raised at ", sourceFilename, ":", lineNumber);
    // Status 1 and nothing more: the state the exception left is unknown, and a signal would
    // look like a crash to whoever started the host.
    std::_Exit(1);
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
