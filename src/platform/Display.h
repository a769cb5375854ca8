#pragma once

namespace vadezi::platform
{
// Whether an X display can be reached. Without one, no window may be created: JUCE's
// windowing then fails hard.
bool hasDisplay();

// Whether the desktop shows a notification area (a system tray manager owns its selection on
// the default screen). Without one, a tray icon would become a stray top-level window.
bool hasNotificationArea();
} // namespace vadezi::platform
