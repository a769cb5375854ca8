#include "platform/ForegroundWindow.h"

#include "platform/Display.h"

// GoogleTest before Xlib, whose macros (None, Bool) would otherwise break GoogleTest's headers.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace vadezi
{
namespace
{
using platform::ForegroundWindow;

// Polls every 50 ms for up to 5 s; whether `condition` came true.
bool waitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The root window's _NET_ACTIVE_WINDOW, as the window manager last set it.
std::optional<Window> activeWindow(Display* display)
{
    const Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long bytesAfter = 0;
    unsigned char* data = nullptr;
    std::optional<Window> active;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1, False, XA_WINDOW,
                           &type, &format, &items, &bytesAfter, &data) == Success &&
        type == XA_WINDOW && format == 32 && items == 1)
        active = Window(*reinterpret_cast<unsigned long*>(data));
    if (data != nullptr)
        XFree(data);
    return active;
}

// A top-level window of this process on a connection of the test's own, shown and made the
// active window by the window manager.
class OwnTestWindow
{
public:
    explicit OwnTestWindow(Display* x) : display(x)
    {
        window =
            XCreateSimpleWindow(display, DefaultRootWindow(display), 50, 50, 160, 120, 0, 0, 0);
        const long pid = ::getpid();
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL,
                        32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        XStoreName(display, window, "vadezi foreground test");
        XMapWindow(display, window);
        XFlush(display);
    }

    ~OwnTestWindow() { destroy(); }

    OwnTestWindow(const OwnTestWindow&) = delete;
    OwnTestWindow& operator=(const OwnTestWindow&) = delete;

    // Asks the window manager to activate the window, as a pager would (source 2, which
    // focus-stealing prevention lets through), until it is the active window. The request is
    // repeated because one sent before the window is managed may be dropped.
    bool activate()
    {
        return waitUntil([this] {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = 2;
            event.xclient.data.l[1] = CurrentTime;
            event.xclient.data.l[2] = None;
            XSendEvent(display, DefaultRootWindow(display), False,
                       SubstructureRedirectMask | SubstructureNotifyMask, &event);
            XSync(display, False);
            return activeWindow(display) == window;
        });
    }

    void hide()
    {
        XUnmapWindow(display, window);
        XSync(display, False);
    }

    void destroy()
    {
        if (window == None)
            return;
        XDestroyWindow(display, window);
        XSync(display, False);
        window = None;
    }

private:
    Display* display;
    Window window = None;
};

TEST(ForegroundWindow, RecognisesTheActiveWindowOfItsOwnExecutableOnly)
{
    const std::unique_ptr<Display, decltype(&XCloseDisplay)> connection(XOpenDisplay(nullptr),
                                                                        &XCloseDisplay);
    if (connection == nullptr)
        GTEST_SKIP() << "no X display";
    Display* display = connection.get();
    platform::ignoreXErrors();

    const auto ownPath = ForegroundWindow::ownExecutablePath();
    ASSERT_FALSE(ownPath.empty());
    // The same path but for the letter case of its last component.
    auto otherCase = ownPath;
    const auto nameStart = otherCase.rfind('/') + 1;
    std::transform(otherCase.begin() + std::ptrdiff_t(nameStart), otherCase.end(),
                   otherCase.begin() + std::ptrdiff_t(nameStart),
                   [](unsigned char c) { return char(std::toupper(c)); });
    ASSERT_NE(otherCase, ownPath);

    ForegroundWindow foreground;
    OwnTestWindow window(display);
    ASSERT_TRUE(window.activate()) << "the window manager did not activate the test window";

    EXPECT_TRUE(foreground.isFromExecutable(ownPath));
    EXPECT_FALSE(foreground.isFromExecutable(otherCase));
    EXPECT_FALSE(foreground.isFromExecutable("/usr/bin/xmessage"));
    EXPECT_FALSE(foreground.isFromExecutable(""));

    // With no other window to take the focus, openbox leaves _NET_ACTIVE_WINDOW naming the
    // hidden and then the destroyed window: neither counts as in front, and asking about the
    // destroyed one (an X error) must not end the process.
    window.hide();
    EXPECT_TRUE(waitUntil([&] { return !foreground.isFromExecutable(ownPath); }))
        << "a hidden window still counts as in front";
    window.destroy();
    EXPECT_TRUE(waitUntil([&] { return !foreground.isFromExecutable(ownPath); }))
        << "a destroyed window still counts as in front";
}
} // namespace
} // namespace vadezi
