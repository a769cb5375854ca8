#include "platform/Display.h"

#include <X11/Xlib.h>

#include <string>

namespace vadezi::platform
{
bool hasDisplay()
{
    static const bool reachable = [] {
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr)
            return false;
        XCloseDisplay(display);
        return true;
    }();
    return reachable;
}

bool hasNotificationArea()
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    const auto selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    const Atom atom = XInternAtom(display, selection.c_str(), False);
    const bool owned = XGetSelectionOwner(display, atom) != None;
    XCloseDisplay(display);
    return owned;
}
} // namespace vadezi::platform
