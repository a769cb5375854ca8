#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>

// Xlib's own name for Display, declared here so that this header does not pull in Xlib's macros.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
using Display = struct _XDisplay;

namespace vadezi::platform
{
// The physical keyboard, whatever window has the focus: XInput2 raw key events selected on the
// root window of an X connection of its own, read on a thread of its own. Keys arrive as scan
// code set 1 make codes, the codes that keyboards send and that the key names are made for.
class RawKeySource final
{
public:
    struct Event
    {
        int makeCode = 0;
        bool e0 = false;
        bool released = false;
    };

    // Starts reading; `onEvent` runs on the reader thread. None without a display or without
    // XInput2 2.0, after a line that says so.
    static std::unique_ptr<RawKeySource> start(std::function<void(const Event&)> onEvent);

    // Ends the reader thread, then closes the connection.
    ~RawKeySource();
    RawKeySource(const RawKeySource&) = delete;
    RawKeySource& operator=(const RawKeySource&) = delete;

    // The set-1 key of a Linux input (evdev) code: codes 1 to 83 are their own make codes; the
    // keys that set 1 sends with the E0 prefix are listed. None for other codes.
    static std::optional<Event> fromEvdev(int code, bool released);

private:
    RawKeySource(Display* display, int extension, int stopFd,
                 std::function<void(const Event&)> onEvent);
    void read();

    Display* display;
    const int extension;
    const int stopFd;
    std::function<void(const Event&)> onEvent;
    std::thread reader;
};
} // namespace vadezi::platform
