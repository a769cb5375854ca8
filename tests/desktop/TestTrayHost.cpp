// A bare notification area for the test desktop: it owns the system tray selection of the
// default screen, and every icon that asks to dock is put into a strip of its own in the
// bottom right corner, 22 by 22 pixels each, side by side. It prints "ready" once it owns the
// selection and runs until it loses it or is ended.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <map>
#include <string>

namespace
{
constexpr int iconSize = 22;
constexpr int stripWidth = 10 * (iconSize + 2);
constexpr int stripHeight = iconSize + 4;
constexpr long requestDock = 0;

// Icons come and go on their own; a request about one that has just gone is no error here.
int ignoreErrors(Display*, XErrorEvent*)
{
    return 0;
}
} // namespace

int main()
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
    {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    XSetErrorHandler(ignoreErrors);
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);

    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x404040;
    const Window strip = XCreateWindow(display, root, DisplayWidth(display, screen) - stripWidth,
                                       DisplayHeight(display, screen) - stripHeight, stripWidth,
                                       stripHeight, 0, CopyFromParent, InputOutput, CopyFromParent,
                                       CWOverrideRedirect | CWBackPixel, &attributes);
    XMapWindow(display, strip);

    const auto selectionName = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    const Atom selection = XInternAtom(display, selectionName.c_str(), False);
    const Atom opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
    XSetSelectionOwner(display, selection, strip, CurrentTime);
    if (XGetSelectionOwner(display, selection) != strip)
    {
        std::fprintf(stderr, "another notification area owns %s\n", selectionName.c_str());
        return 1;
    }

    // Tells icons that started before us that they can dock now.
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(display, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = static_cast<long>(selection);
    manager.xclient.data.l[2] = static_cast<long>(strip);
    XSendEvent(display, root, False, StructureNotifyMask, &manager);
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);

    // Icons stay where they were put. JUCE moves its icon window (an unmanaged one, which no
    // redirect can stop) to the screen position it believes the window has, which inside the
    // strip lies off screen; the strip moves it back.
    XSelectInput(display, strip, SubstructureNotifyMask);
    std::map<Window, int> slots;
    int docked = 0;
    for (;;)
    {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionClear)
            return 0;
        if (event.type == ConfigureNotify)
        {
            const auto& moved = event.xconfigure;
            const auto slot = slots.find(moved.window);
            if (slot != slots.end() && (moved.x != slot->second || moved.y != 2))
                XMoveResizeWindow(display, moved.window, slot->second, 2, iconSize, iconSize);
            continue;
        }
        if (event.type == DestroyNotify)
        {
            slots.erase(event.xdestroywindow.window);
            continue;
        }
        if (event.type != ClientMessage || event.xclient.message_type != opcode ||
            event.xclient.data.l[1] != requestDock)
            continue;
        const auto icon = static_cast<Window>(event.xclient.data.l[2]);
        const int x = 2 + (docked++ % 10) * (iconSize + 2);
        slots[icon] = x;
        XReparentWindow(display, icon, strip, x, 2);
        XResizeWindow(display, icon, iconSize, iconSize);
        XMapRaised(display, icon);
        // Above any window opened since, so that a click on an icon reaches it.
        XRaiseWindow(display, strip);
        XSync(display, False);
    }
}
