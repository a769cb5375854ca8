#include "platform/FocusOnMap.h"

#include "platform/Display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace vadezi::platform
{
void declineFocusOnMap(unsigned long window)
{
    if (window == 0 || !hasDisplay())
        return;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return;
    ignoreXErrors();
    const long userTime = 0;
    XChangeProperty(display, Window(window), XInternAtom(display, "_NET_WM_USER_TIME", False),
                    XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&userTime), 1);
    // The property must be in place before the window manager hears of the map, which comes
    // over the caller's own connection.
    XSync(display, False);
    XCloseDisplay(display);
}
} // namespace vadezi::platform
