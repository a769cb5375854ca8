#pragma once

#include <optional>
#include <utility>

namespace vadezi::platform
{
// Whether an X display can be reached. Without one, no window may be created: JUCE's
// windowing then fails hard.
bool hasDisplay();

// Whether the X server shows the window now: it is mapped and so are all its ancestors
// (IsViewable). False for a window that no longer exists, and without a display.
bool isWindowViewable(unsigned long window);

// Where the X server has the window's top-left corner on the root window, in physical pixels;
// nothing for a window that no longer exists, and without a display.
std::optional<std::pair<int, int>> windowOrigin(unsigned long window);

// Asks the window manager to keep a mapped window above others (EWMH _NET_WM_STATE_ABOVE).
// Window managers drop the state when a window is unmapped, so a window shown again must ask
// again once it is mapped.
void keepWindowAbove(unsigned long window);

// Whether the window manager lists `hint` (an EWMH atom such as "_NET_WM_STATE_ABOVE") in the
// root window's _NET_SUPPORTED; nothing without a display or when no window manager says.
std::optional<bool> windowManagerSupports(const char* hint);

// X errors (a window that vanished between two requests, say) are answered by Xlib's default
// handler by ending the process. Every X connection of this process reports them as failed
// calls instead; JUCE's own windowing does the same once it starts.
void ignoreXErrors();
} // namespace vadezi::platform
