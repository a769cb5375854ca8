#pragma once

namespace vadezi::platform
{
// Whether an X display can be reached. Without one, no window may be created: JUCE's
// windowing then fails hard.
bool hasDisplay();
} // namespace vadezi::platform
