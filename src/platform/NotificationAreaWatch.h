#pragma once

// Xlib's own name for Display, declared here so that this header does not pull in Xlib's macros.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
using Display = struct _XDisplay;

namespace vadezi::platform
{
// Tells when the desktop's notification area appears, goes, or is taken over by another one
// (the owner of the system tray selection changes), including a panel that is restarted and
// gets its old window number back. Uses an X connection of its own (XFixes selection events).
// Message thread.
class NotificationAreaWatch final
{
public:
    NotificationAreaWatch();
    ~NotificationAreaWatch();
    NotificationAreaWatch(const NotificationAreaWatch&) = delete;
    NotificationAreaWatch& operator=(const NotificationAreaWatch&) = delete;

    // True once for every change of owner since the last call.
    bool ownerChanged();
    // The notification area's window, or 0 when there is none (or no display).
    unsigned long owner() const;

private:
    Display* display = nullptr;
    unsigned long selection = 0;
    int fixesEvents = 0;
};
} // namespace vadezi::platform
