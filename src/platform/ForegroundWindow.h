#pragma once

#include <string>

// Xlib's own name for Display, declared here so that this header does not pull in Xlib's macros.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
using Display = struct _XDisplay;

namespace vadezi::platform
{
// Which program the desktop's active window belongs to, as the window manager says through
// EWMH: the root window's _NET_ACTIVE_WINDOW, that window's _NET_WM_PID, and the executable
// that the process runs. Uses an X connection of its own; without a display nothing is ever
// in front.
class ForegroundWindow final
{
public:
    ForegroundWindow();
    ~ForegroundWindow();
    ForegroundWindow(const ForegroundWindow&) = delete;
    ForegroundWindow& operator=(const ForegroundWindow&) = delete;

    // True when there is an active window, it is viewable, and its process runs the file at
    // `executablePath`, compared byte for byte (letter case included).
    bool isFromExecutable(const std::string& executablePath);

    // The executable this process runs, as /proc/self/exe names it.
    static std::string ownExecutablePath();

private:
    Display* display = nullptr;
};
} // namespace vadezi::platform
