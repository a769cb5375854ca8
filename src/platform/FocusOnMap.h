#pragma once

namespace vadezi::platform
{
// Asks the window manager not to give the keyboard focus to a window when it is mapped, for a
// window that appears while the user works in another program (EWMH: a _NET_WM_USER_TIME of 0
// means the window is not to be focused when mapped). Call it before the window is mapped;
// the window can still be focused by a click or by the window manager on request.
void declineFocusOnMap(unsigned long window);
} // namespace vadezi::platform
