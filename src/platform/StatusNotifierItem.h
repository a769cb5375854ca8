#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vadezi::platform
{
// The application's icon for panels that speak the StatusNotifierItem protocol (KDE Plasma,
// Xfce's systray, GNOME with the AppIndicator extension, most Wayland bars) rather than XEmbed.
// A private session bus connection of its own publishes, under its unique name, the item at
// /StatusNotifierItem (org.kde.StatusNotifierItem) and its menu at /MenuBar
// (com.canonical.dbusmenu), and registers the item with org.kde.StatusNotifierWatcher, again
// whenever that name gets a new owner (a panel restarted). A thread of its own serves the
// connection; every callback runs on that thread, with no lock of ours held.
class StatusNotifierItem final
{
public:
    struct Icon
    {
        int width = 0;
        int height = 0;
        // width * height pixels, each A, R, G, B in that byte order (ARGB32 in network order).
        std::vector<std::uint8_t> argbNetworkOrder;
    };
    struct MenuEntry
    {
        int id = 0; // above 0; what onMenuItem gets back
        std::string label;
    };
    struct Description
    {
        std::string id;              // stable between sessions; panels remember settings under it
        std::string title;           // the application's name
        std::string tooltip;         // the tool tip's line; the title when empty
        std::vector<Icon> icons;     // the same picture in several sizes; the panel picks one
        std::vector<MenuEntry> menu; // a flat menu, in this order
    };
    // Called from libdbus, which is C: they must not throw.
    struct Callbacks
    {
        std::function<void(int id)> onMenuItem;
        // The item was clicked (Activate) or asked for its menu (ContextMenu) where the panel
        // does not show the menu itself; at this screen position.
        std::function<void(int x, int y)> onActivate;
        // Whether a watcher (a panel that shows such items) exists: once at start, then on
        // every change.
        std::function<void(bool present)> onWatcherChanged;
    };

    // Null when there is no session bus or the description cannot be published (texts that
    // are not UTF-8, an icon whose pixels do not match its size, a menu id not above 0 or
    // given twice); then `whyNot`, when given, says why.
    static std::unique_ptr<StatusNotifierItem> start(Description description, Callbacks callbacks,
                                                     std::string* whyNot = nullptr);

    // Ends the thread, then closes the connection, which takes the item off the bus: watchers
    // drop an item whose bus name goes.
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // The connection's unique name (":1.42"), under which watchers know the item.
    const std::string& busName() const;

private:
    struct Service;
    explicit StatusNotifierItem(std::unique_ptr<Service> service);

    std::unique_ptr<Service> service;
    std::thread loop;
};
} // namespace vadezi::platform
