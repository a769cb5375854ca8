#include "app/Updater.h"

#include "app/Appcast.h"
#include "app/HostMessageBox.h"
#include "base/Log.h"
#include "base/Utf8.h"
#include "platform/Display.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstdlib>
#include <system_error>

namespace vadezi
{
namespace
{
struct Target
{
    std::string url;
    std::string caFile; // empty: the system's certificate authorities
};

// Test builds let the environment point a check at a local server whose certificate comes
// from a throwaway authority. Nothing lets a check skip verification.
Target checkTarget(const std::string& configuredUrl)
{
    Target target{configuredUrl, {}};
#if defined(VADEZI_TEST_HOOKS)
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in this program changes its environment.
    if (const char* url = std::getenv("VADEZI_TEST_APPCAST_URL"); url != nullptr && *url != '\0')
        target.url = url;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in this program changes its environment.
    if (const char* caFile = std::getenv("VADEZI_TEST_CA_FILE");
        caFile != nullptr && *caFile != '\0')
        target.caFile = caFile;
#endif
    return target;
}

std::string runningVersion()
{
    auto* const application = juce::JUCEApplicationBase::getInstance();
    return application != nullptr ? application->getApplicationVersion().toStdString()
                                  : std::string();
}
} // namespace

struct Updater::Check
{
    appcast::FeedDownload download;
    // Set on the message thread when the Updater lets the check go; a result still on its
    // way there is dropped.
    std::atomic<bool> abandoned{false};
};

Updater::Updater() = default;

Updater::~Updater()
{
    cleanup();
}

void Updater::setAppcastUrl(std::string url)
{
    appcastUrl = std::move(url);
}

void Updater::setCanShutdownCallback(std::function<bool()> callback)
{
    canShutdown = std::move(callback);
}

void Updater::setShutdownRequestCallback(std::function<void()> callback)
{
    requestShutdown = std::move(callback);
}

void Updater::checkUpdateWithUi()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (check != nullptr)
    {
        logLine("A check for updates is running already; this one is not started");
        return;
    }
    check = std::make_shared<Check>();
    try
    {
        checkThread = std::thread(
            [this, running = check, target = checkTarget(appcastUrl), version = runningVersion()] {
                juce::Thread::setCurrentThreadName("Update check");
                const auto result = running->download.run(target.url, target.caFile);
                if (result.cancelled)
                    return;
                const auto verdict = result.error.empty() ? appcast::judgeFeed(result.body, version)
                                                          : appcast::checkFailed(result.error);
                juce::MessageManager::callAsync([this, running, verdict] {
                    if (!running->abandoned)
                        finishCheck(verdict.failed, verdict.text);
                });
            });
    }
    catch (const std::system_error& error)
    {
        check.reset();
        const auto verdict = appcast::checkFailed(error.what());
        finishCheck(verdict.failed, verdict.text);
    }
}

void Updater::finishCheck(bool failed, const std::string& text)
{
    // The thread has handed over its last word and is ending.
    if (checkThread.joinable())
        checkThread.join();
    check.reset();
    logLine("Update check: ", escapeForLog(text));
    if (!platform::hasDisplay())
        return;
    // The host's own box, which leaves the tray menu usable while it waits. The text may hold
    // words from outside (curl's, the system's), so it is made well-formed before JUCE has it.
    HostMessageBox::show(failed ? juce::MessageBoxIconType::WarningIcon
                                : juce::MessageBoxIconType::InfoIcon,
                         utf8::toJuceStringLossy(text),
                         {{"OK", 0, juce::KeyPress(juce::KeyPress::returnKey)}}, [](int) {});
}

void Updater::cleanup()
{
    if (check == nullptr)
        return;
    check->abandoned = true;
    // Wakes the download up at once, wherever it waits, so that the join is short.
    check->download.cancel();
    if (checkThread.joinable())
        checkThread.join();
    check.reset();
}
} // namespace vadezi
