#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vadezi
{
// Update checks. A check reads the appcast (a Sparkle RSS feed) at the configured HTTPS
// address, compares its newest version with the running one and tells the user in a message
// box. Installing is the package manager's job: nothing is downloaded or run. Message thread.
class Updater final
{
public:
    Updater();
    ~Updater();

    void setAppcastUrl(std::string url);
    void setCanShutdownCallback(std::function<bool()> canShutdown);
    void setShutdownRequestCallback(std::function<void()> requestShutdown);

    // Starts a check off the message thread and shows its result when it is done; does
    // nothing while a check runs.
    void checkUpdateWithUi();

    // Waits for a running check to end; no message box follows.
    void cleanup();

private:
    struct Check;

    void finishCheck(bool failed, const std::string& text);

    std::string appcastUrl;
    // Kept for the updater interface the other platforms share: there, installing an update
    // asks whether the application may quit and then asks it to. Here nothing is installed,
    // so nothing calls them.
    std::function<bool()> canShutdown;
    std::function<void()> requestShutdown;
    // The running check, if any, and its thread; the check outlives the Updater in results
    // still on their way to the message thread.
    std::shared_ptr<Check> check;
    std::thread checkThread;
};
} // namespace vadezi
