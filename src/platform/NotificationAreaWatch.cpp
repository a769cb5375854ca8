#include "platform/NotificationAreaWatch.h"

#include "platform/Display.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <string>

namespace vadezi::platform
{
NotificationAreaWatch::NotificationAreaWatch()
{
    if (!hasDisplay())
        return;
    display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return;
    ignoreXErrors();
    int fixesErrors = 0;
    if (!XFixesQueryExtension(display, &fixesEvents, &fixesErrors))
    {
        XCloseDisplay(display);
        display = nullptr;
        return;
    }
    const auto name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    selection = XInternAtom(display, name.c_str(), False);
    XFixesSelectSelectionInput(display, DefaultRootWindow(display), selection,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XFlush(display);
}

NotificationAreaWatch::~NotificationAreaWatch()
{
    if (display != nullptr)
        XCloseDisplay(display);
}

bool NotificationAreaWatch::ownerChanged()
{
    if (display == nullptr)
        return false;
    bool changed = false;
    while (XPending(display) > 0)
    {
        XEvent event;
        XNextEvent(display, &event);
        changed = changed || event.type == fixesEvents + XFixesSelectionNotify;
    }
    return changed;
}

unsigned long NotificationAreaWatch::owner() const
{
    return display != nullptr ? XGetSelectionOwner(display, selection) : 0;
}
} // namespace vadezi::platform
