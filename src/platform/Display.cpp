/*
 * Asks the X server about windows and the window manager, and requests that a window stay on top.
 * The window functions share one connection, which windowQueries() opens on first use and keeps;
 * without it they do nothing or return false or no value. That first use also installs the error
 * handler, so a query about a vanished window fails through its return value instead of ending the
 * process.
 */
#include "platform/Display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace vadezi::platform
{
bool hasDisplay()
{
    // Decided by the first call and kept: a server that starts or goes away later does not change
    // the answer.
    static const bool reachable = [] {
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr)
            return false;
        XCloseDisplay(display);
        return true;
    }();
    return reachable;
}

namespace
{
// Windows are asked about every 50 ms while they open: one connection, kept, used on the
// message thread only.
Display* windowQueries()
{
    static Display* const display = [] {
        Display* opened = hasDisplay() ? XOpenDisplay(nullptr) : nullptr;
        ignoreXErrors();
        return opened;
    }();
    return display;
}
} // namespace

bool isWindowViewable(unsigned long window)
{
    Display* display = windowQueries();
    if (display == nullptr || window == 0)
        return false;
    XWindowAttributes attributes{};
    // IsViewable needs the ancestors mapped too; a mapped window inside an unmapped parent does
    // not count.
    return XGetWindowAttributes(display, Window(window), &attributes) != 0 &&
           attributes.map_state == IsViewable;
}

std::optional<std::pair<int, int>> windowOrigin(unsigned long window)
{
    Display* display = windowQueries();
    if (display == nullptr || window == 0)
        return std::nullopt;
    int x = 0;
    int y = 0;
    Window child = 0;
    // Translates the window's own (0, 0) into root coordinates; `child` is an output the call
    // demands.
    if (XTranslateCoordinates(display, Window(window), DefaultRootWindow(display), 0, 0, &x, &y,
                              &child) == 0)
        return std::nullopt;
    return std::pair{x, y};
}

void keepWindowAbove(unsigned long window)
{
    Display* display = windowQueries();
    if (display == nullptr || window == 0)
        return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = Window(window);
    event.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1; // add
    event.xclient.data.l[1] = long(XInternAtom(display, "_NET_WM_STATE_ABOVE", False));
    event.xclient.data.l[3] = 1; // asked by an application
    // Sent to the root window with these masks, the event reaches the window manager, which
    // carries out the change.
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    // Sending only queues the event, and no reply is awaited here that would push it out.
    XFlush(display);
}

std::optional<bool> windowManagerSupports(const char* hint)
{
    Display* display = windowQueries();
    if (display == nullptr)
        return std::nullopt;
    // True means the atom is not created: None shows that no client has ever named it, so the
    // answer is unknown rather than no.
    const Atom supported = XInternAtom(display, "_NET_SUPPORTED", True);
    const Atom wanted = XInternAtom(display, hint, False);
    if (supported == None)
        return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), supported, 0, 4096, False, XA_ATOM,
                           &type, &format, &count, &remaining, &data) != Success ||
        data == nullptr)
        return std::nullopt;
    // Xlib returns 32-bit items as longs, the width of Atom, even where long has 64 bits.
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    const bool listed = std::find(atoms, atoms + count, wanted) != atoms + count;
    XFree(data);
    return format == 32 ? std::optional<bool>(listed) : std::nullopt;
}

void ignoreXErrors()
{
    // The handler applies to the whole process, so other Xlib connections are covered too.
    static std::once_flag installed;
    std::call_once(installed, [] { XSetErrorHandler([](Display*, XErrorEvent*) { return 0; }); });
}
} // namespace vadezi::platform
