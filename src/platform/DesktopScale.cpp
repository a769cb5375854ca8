#include "platform/DesktopScale.h"

#include "platform/Display.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace vadezi::platform
{
namespace
{
// Beyond this no desktop means it: such a value is a mistake, not a request for the largest
// scale.
constexpr double implausibleScale = 16.0;
// The resolution at which Xft.dpi means a scale of 1.
constexpr double baseDpi = 96.0;

std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The whole text as a number of type T, or nothing.
template<class T>
std::optional<T> number(std::string_view text)
{
    T value{};
    const auto* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    if (text.empty() || parsed.ec != std::errc{} || parsed.ptr != end)
        return std::nullopt;
    return value;
}

// A scale the desktop asked for, kept within the limits; nothing when it is no plausible scale.
std::optional<DesktopScale> plausible(double scale, std::string_view name, double value)
{
    if (!std::isfinite(scale) || scale <= 0.0 || scale > implausibleScale)
        return std::nullopt;
    std::ostringstream source;
    source << name << ' ' << value;
    return DesktopScale{std::clamp(scale, minDesktopScale, maxDesktopScale), source.str()};
}
} // namespace

std::optional<DesktopScale> scaleFromGdkScale(std::string_view value)
{
    // GTK takes whole numbers only; a fraction is left to Xft.dpi.
    const auto scale = number<long>(trimmed(value));
    if (!scale.has_value())
        return std::nullopt;
    return plausible(double(*scale), "GDK_SCALE", double(*scale));
}

std::optional<DesktopScale> scaleFromXResources(std::string_view resources)
{
    while (!resources.empty())
    {
        const auto end = resources.find('\n');
        const auto line = resources.substr(0, end);
        resources = end == std::string_view::npos ? std::string_view{} : resources.substr(end + 1);

        const auto colon = line.find(':');
        if (colon == std::string_view::npos || trimmed(line.substr(0, colon)) != "Xft.dpi")
            continue;
        const auto dpi = number<double>(trimmed(line.substr(colon + 1)));
        if (!dpi.has_value())
            return std::nullopt;
        return plausible(*dpi / baseDpi, "Xft.dpi", *dpi);
    }
    return std::nullopt;
}

DesktopScale chooseDesktopScale(std::optional<std::string_view> gdkScale,
                                std::optional<std::string_view> resources)
{
    if (gdkScale.has_value())
        if (auto scale = scaleFromGdkScale(*gdkScale))
            return *scale;
    if (resources.has_value())
        if (auto scale = scaleFromXResources(*resources))
            return *scale;
    return {};
}

DesktopScale readDesktopScale()
{
    std::optional<std::string_view> gdkScale;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in this program changes its environment.
    if (const char* value = std::getenv("GDK_SCALE"); value != nullptr)
        gdkScale = value;

    if (!hasDisplay())
        return chooseDesktopScale(gdkScale, std::nullopt);
    // Xlib reads the root window's RESOURCE_MANAGER when the connection opens.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return chooseDesktopScale(gdkScale, std::nullopt);
    std::optional<std::string_view> resources;
    if (const char* text = XResourceManagerString(display); text != nullptr)
        resources = text;
    auto scale = chooseDesktopScale(gdkScale, resources);
    XCloseDisplay(display);
    return scale;
}
} // namespace vadezi::platform
