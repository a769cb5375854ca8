#include "platform/Display.h"

#include <X11/Xlib.h>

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
} // namespace vadezi::platform
