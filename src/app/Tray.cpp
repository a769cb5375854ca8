/*
 * Keeps the host's icon where the desktop can show it and turns clicks on it into the host's
 * actions. Two sources drive it: the item's own thread reports whether a watcher exists, through
 * calls posted to the message thread, and a timer looks for a new owner of the notification area.
 * Both end in update, which picks the place, builds or drops the XEmbed icon and logs a change.
 * Menu choices from either kind of icon end in choose. No place is picked until the watcher's
 * presence is known or the item has failed to start.
 */
#include "app/Tray.h"

#include "app/VadeziPluginTrayIconComponent.h"
#include "base/Embedded.h"
#include "base/Log.h"
#include "base/ThreadCheck.h"
#include "editors/CallbackTimer.h"
#include "platform/Display.h"
#include "platform/NotificationAreaWatch.h"
#include "platform/StatusNotifierItem.h"

#include <juce_graphics/juce_graphics.h>

#include <array>
#include <cstddef>

VADEZI_EMBEDDED_FILE(trayIconPng)

namespace vadezi
{
namespace
{
// How often the host looks for a new notification area.
constexpr int notificationAreaPollMs = 250;
// The sizes panels ask for most; each picks the one that suits it.
constexpr std::array iconSizes{16, 22, 24, 32, 48};

std::vector<platform::StatusNotifierItem::Icon> statusNotifierIcons()
{
    const auto artwork =
        juce::ImageFileFormat::loadFrom(embedded::trayIconPng, embedded::trayIconPngSize);
    std::vector<platform::StatusNotifierItem::Icon> icons;
    for (const int size : iconSizes)
    {
        const auto image = artwork.rescaled(size, size, juce::Graphics::highResamplingQuality);
        platform::StatusNotifierItem::Icon icon{size, size, {}};
        // The cast comes first so that the whole product is computed as std::size_t. Each pixel
        // takes four bytes, so the 16-pixel icon holds 16 * 16 * 4 = 1024.
        icon.argbNetworkOrder.reserve(static_cast<std::size_t>(size) * size * 4);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
            {
                // Not premultiplied, as the protocol wants it.
                const auto colour = image.getPixelAt(x, y);
                // Writing the channels byte by byte, alpha first, gives the same order whatever
                // the machine's endianness.
                icon.argbNetworkOrder.insert(
                    icon.argbNetworkOrder.end(),
                    {colour.getAlpha(), colour.getRed(), colour.getGreen(), colour.getBlue()});
            }
        icons.push_back(std::move(icon));
    }
    return icons;
}
} // namespace

const std::vector<std::pair<Tray::MenuItem, const char*>>& Tray::menu()
{
    static const std::vector<std::pair<MenuItem, const char*>> items{
        {checkForUpdates, "Check for updates..."},
        {clearTrustStore, "Clear trust store"},
        {editSearchPaths, "Edit plugin search paths"},
        {quit, "Quit"},
    };
    return items;
}

Tray::Tray(Actions trayActions, std::function<void(UniqueFunction)> postToMessageThread,
           std::function<void()> nowhereAtStart)
    : actions(std::move(trayActions)), toMessageThread(std::move(postToMessageThread)),
      onNowhereAtStart(std::move(nowhereAtStart))
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    startStatusNotifierItem();
    notificationArea = std::make_unique<platform::NotificationAreaWatch>();
    if (platform::hasDisplay())
    {
        notificationAreaPoll = std::make_unique<CallbackTimer>([this] {
            if (notificationArea->ownerChanged())
            {
                // A fresh icon for each notification area: the old window went with the old one.
                notificationAreaIcon.reset();
                update();
            }
        });
        notificationAreaPoll->startTimer(notificationAreaPollMs);
    }
    // While the item's first report is still due, this returns without picking a place. If the
    // item could not start, the place is settled here, and onNowhereAtStart may run before the
    // constructor has returned, so it must cope with a tray its owner does not hold yet.
    update();
}

Tray::~Tray()
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    *self = nullptr;
    // Its thread ends here, so nothing more is posted from it.
    statusNotifierItem.reset();
    notificationAreaPoll.reset();
    notificationAreaIcon.reset();
}

void Tray::startStatusNotifierItem()
{
    platform::StatusNotifierItem::Description description;
    description.id = "nimbrel-vadezi";
    description.title = "Nimbrel Vadezi";
    description.icons = statusNotifierIcons();
    for (const auto& [item, label] : menu())
        description.menu.push_back({item, label});

    // The item's calls come on its own thread; they act on the message thread, where the tray
    // may have gone meanwhile.
    const auto onMessageThread = [this](auto call) {
        // This outer part runs on the item's thread and reads toMessageThread through this, which
        // holds because the destructor ends that thread while the members still exist. The posted
        // part may run later than that, so it reaches the tray only through the shared pointer.
        toMessageThread([tray = self, call = std::move(call)]() mutable {
            if (*tray != nullptr)
                call(**tray);
        });
    };
    platform::StatusNotifierItem::Callbacks callbacks;
    callbacks.onMenuItem = [onMessageThread](int item) {
        onMessageThread([item](Tray& tray) { tray.choose(item); });
    };
    callbacks.onActivate = [onMessageThread](int, int) {
        onMessageThread([](Tray& tray) {
            if (tray.actions.activate)
                tray.actions.activate();
        });
    };
    callbacks.onWatcherChanged = [onMessageThread](bool present) {
        onMessageThread([present](Tray& tray) {
            tray.watcherPresent = present;
            tray.watcherKnown = true;
            tray.update();
        });
    };
    std::string whyNot;
    statusNotifierItem =
        platform::StatusNotifierItem::start(std::move(description), std::move(callbacks), &whyNot);
    if (statusNotifierItem == nullptr)
    {
        logLine("No StatusNotifierItem: ", whyNot);
        // No callback will ever report a watcher now. Without this, update would return early for
        // good and the notification area would never be tried.
        watcherKnown = true;
    }
}

void Tray::update()
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    if (!watcherKnown)
        return;
    // Panels that host StatusNotifierItems often hold the XEmbed notification area too: one
    // icon, through the newer protocol.
    auto now = Shown::nowhere;
    // The item is kept while no watcher is there, so it can take over again as soon as one is
    // reported.
    if (statusNotifierItem != nullptr && watcherPresent)
        now = Shown::statusNotifierItem;
    else if (platform::hasDisplay() && notificationArea->owner() != 0)
        now = Shown::notificationArea;

    // The notification area matters only while no StatusNotifierWatcher is there: idle, the
    // host does not look for it four times a second.
    if (notificationAreaPoll != nullptr && now == Shown::statusNotifierItem)
        notificationAreaPoll->stopTimer();
    else if (notificationAreaPoll != nullptr && !notificationAreaPoll->isTimerRunning())
        notificationAreaPoll->startTimer(notificationAreaPollMs);

    // This runs before the check for an unchanged place. When one panel replaces another, the poll
    // has dropped the icon but the place is still notificationArea: a new icon is made here, and
    // nothing is logged.
    if (now != Shown::notificationArea)
        notificationAreaIcon.reset();
    else if (notificationAreaIcon == nullptr)
        notificationAreaIcon =
            std::make_unique<VadeziPluginTrayIconComponent>([this](int item) { choose(item); });

    // showing starts as nowhere, so comparing it alone would miss a first result of nowhere: it
    // would be neither logged nor passed to onNowhereAtStart. updated tells that first result from
    // a repeated one.
    if (updated && now == showing)
        return;
    const bool first = !updated;
    updated = true;
    showing = now;
    switch (now)
    {
    case Shown::statusNotifierItem:
        logLine("Tray icon shown as a StatusNotifierItem (", statusNotifierItem->busName(), ")");
        break;
    case Shown::notificationArea:
        logLine("Tray icon shown in the notification area");
        break;
    case Shown::nowhere:
        logLine("No notification area on this desktop; running without a tray icon");
        // An icon that loses its place later is only logged; the callback is for the first result
        // alone.
        if (first && onNowhereAtStart)
            onNowhereAtStart();
        break;
    }
}

void Tray::choose(int item)
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    // An action left empty makes its menu item do nothing, where calling an empty std::function
    // would throw.
    const auto run = [](const std::function<void()>& action) {
        if (action)
            action();
    };
    switch (item)
    {
    case checkForUpdates:
        run(actions.checkForUpdates);
        break;
    case clearTrustStore:
        run(actions.clearTrustStore);
        break;
    case editSearchPaths:
        run(actions.editSearchPaths);
        break;
    case quit:
        run(actions.quit);
        break;
    default:
        break;
    }
}
} // namespace vadezi
