// Holds the keyboard the way a screen locker or a password dialog does: an active grab of the
// core keyboard on the root window, without changing the desktop's active window. Prints
// "grabbed" once the grab holds and keeps it until it is ended.
#include <X11/Xlib.h>

#include <cstdio>
#include <unistd.h>

int main()
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
    {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    // Another client may hold a grab for a moment (a window manager's key binding).
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        if (XGrabKeyboard(display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime) ==
            GrabSuccess)
        {
            std::printf("grabbed\n");
            std::fflush(stdout);
            for (;;)
            {
                XEvent event;
                XNextEvent(display, &event);
            }
        }
        usleep(50000);
    }
    std::fprintf(stderr, "could not grab the keyboard\n");
    return 1;
}
