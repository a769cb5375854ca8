#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vadezi::platform
{
// The scale the desktop asks programs to draw at, as GTK and X programs read it: GDK_SCALE (a
// whole number of at least 1) when it is valid, otherwise the Xft.dpi X resource over 96,
// otherwise 1. Values are kept within 1 to 4; a value that is no number, or not above 0, or so
// large that it cannot be meant (above 16 times) counts as unset.
struct DesktopScale
{
    double scale = 1.0;
    // What the scale was read from, such as "GDK_SCALE 2" or "Xft.dpi 192"; empty for the
    // default.
    std::string source;
};

inline constexpr double minDesktopScale = 1.0;
inline constexpr double maxDesktopScale = 4.0;

// GDK_SCALE's value; nothing when it is not a valid whole number.
std::optional<DesktopScale> scaleFromGdkScale(std::string_view value);
// The Xft.dpi entry of X resources in the text form of the RESOURCE_MANAGER property ("name:\t
// value" lines, as `xrdb -query` prints them); nothing without a valid one.
std::optional<DesktopScale> scaleFromXResources(std::string_view resources);
// GDK_SCALE's value and the X resources, either of which may be absent.
DesktopScale chooseDesktopScale(std::optional<std::string_view> gdkScale,
                                std::optional<std::string_view> resources);

// The environment's GDK_SCALE and the X server's resources as they are now: a connection of its
// own is opened for each call, so that an `xrdb` run since this process started is seen.
// Without a display only GDK_SCALE counts.
DesktopScale readDesktopScale();
} // namespace vadezi::platform
