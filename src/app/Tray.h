#pragma once

#include "base/UniqueFunction.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vadezi
{
namespace platform
{
class NotificationAreaWatch;
class StatusNotifierItem;
} // namespace platform
class CallbackTimer;
class VadeziPluginTrayIconComponent;

// The host's icon and its menu (check for updates, clear the trust store, edit the plug-in
// search paths, quit), shown the way the desktop can: as a StatusNotifierItem over D-Bus while
// a watcher exists (KDE Plasma, Xfce, GNOME with the AppIndicator extension, Wayland bars),
// otherwise as an XEmbed icon while a notification area exists (tint2, older panels), and
// switched whenever either appears or goes. Message thread, except where it says otherwise.
class Tray final
{
public:
    enum MenuItem
    {
        checkForUpdates = 1,
        clearTrustStore = 2,
        editSearchPaths = 3,
        quit = 4,
    };
    // The menu's items in order, with their texts.
    static const std::vector<std::pair<MenuItem, const char*>>& menu();

    struct Actions
    {
        std::function<void()> checkForUpdates;
        std::function<void()> clearTrustStore;
        std::function<void()> editSearchPaths;
        std::function<void()> quit;
        // The icon itself was clicked where the panel does not open the menu for it.
        std::function<void()> activate;
    };

    enum class Shown
    {
        nowhere,
        statusNotifierItem,
        notificationArea,
    };

    // `toMessageThread` hands a call to the message thread from any thread; `onNowhereAtStart`
    // runs once if, when first known, the icon has nowhere to go.
    Tray(Actions actions, std::function<void(UniqueFunction)> toMessageThread,
         std::function<void()> onNowhereAtStart);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Does what the menu item says; unknown items do nothing.
    void choose(int item);
    Shown shown() const { return showing; }

private:
    void startStatusNotifierItem();
    // Shows the icon where it can be shown now, and logs where when that changes.
    void update();

    Actions actions;
    std::function<void(UniqueFunction)> toMessageThread;
    std::function<void()> onNowhereAtStart;
    std::unique_ptr<platform::StatusNotifierItem> statusNotifierItem;
    bool watcherPresent = false;
    // Until the item's thread has said whether a watcher exists, where the icon goes is not
    // known yet.
    bool watcherKnown = false;
    std::unique_ptr<platform::NotificationAreaWatch> notificationArea;
    std::unique_ptr<CallbackTimer> notificationAreaPoll;
    std::unique_ptr<VadeziPluginTrayIconComponent> notificationAreaIcon;
    Shown showing = Shown::nowhere;
    bool updated = false;
    // Lets calls from the item's thread find out that the tray is gone.
    std::shared_ptr<Tray*> self = std::make_shared<Tray*>(this);
};
} // namespace vadezi
