#include "platform/ForegroundWindow.h"

#include "platform/Display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <unistd.h>

#include <array>
#include <optional>

namespace vadezi::platform
{
namespace
{
// One 32-bit item of a window property (Xlib hands format-32 items over as longs).
std::optional<unsigned long> readCardinal(Display* display, Window window, const char* name,
                                          Atom type)
{
    const Atom property = XInternAtom(display, name, True);
    if (property == None)
        return std::nullopt;
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long items = 0;
    unsigned long bytesAfter = 0;
    unsigned char* data = nullptr;
    const auto status = XGetWindowProperty(display, window, property, 0, 1, False, type,
                                           &actualType, &actualFormat, &items, &bytesAfter, &data);
    std::optional<unsigned long> value;
    if (status == Success && actualType == type && actualFormat == 32 && items == 1)
        value = *reinterpret_cast<unsigned long*>(data);
    if (data != nullptr)
        XFree(data);
    return value;
}

std::string executableOf(const std::string& procLink)
{
    std::array<char, 4096> target{};
    const auto length = ::readlink(procLink.c_str(), target.data(), target.size());
    if (length <= 0 || std::size_t(length) >= target.size())
        return {};
    return {target.data(), std::size_t(length)};
}
} // namespace

ForegroundWindow::ForegroundWindow()
{
    if (hasDisplay())
    {
        display = XOpenDisplay(nullptr);
        ignoreXErrors();
    }
}

ForegroundWindow::~ForegroundWindow()
{
    if (display != nullptr)
        XCloseDisplay(display);
}

bool ForegroundWindow::isFromExecutable(const std::string& executablePath)
{
    if (display == nullptr || executablePath.empty())
        return false;
    const auto active =
        readCardinal(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active.has_value() || *active == None)
        return false;
    // The active window may be gone by now; X then answers with an error, which reads as
    // "not viewable".
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, Window(*active), &attributes) == 0 ||
        attributes.map_state != IsViewable)
        return false;
    const auto pid = readCardinal(display, Window(*active), "_NET_WM_PID", XA_CARDINAL);
    if (!pid.has_value() || *pid == 0)
        return false;
    const auto path = executableOf("/proc/" + std::to_string(*pid) + "/exe");
    return !path.empty() && path == executablePath;
}

std::string ForegroundWindow::ownExecutablePath()
{
    return executableOf("/proc/self/exe");
}
} // namespace vadezi::platform
