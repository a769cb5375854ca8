#include "platform/DesktopScale.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vadezi::platform
{
namespace
{
struct Case
{
    std::optional<std::string_view> gdkScale;
    std::optional<std::string_view> resources;
    double scale;
    std::string source;
};

// Resources as xrdb leaves them on the root window, one "name:\tvalue" line each.
constexpr std::string_view xrdb192 = "*customization:\t-color\nXft.antialias:\t1\nXft.dpi:\t192\n"
                                     "Xft.hinting:\t1\n";

TEST(DesktopScale, GdkScaleWinsThenXftDpiThenOne)
{
    const std::vector<Case> cases{
        // Each source alone, and in order.
        {std::nullopt, std::nullopt, 1.0, ""},
        {"2", std::nullopt, 2.0, "GDK_SCALE 2"},
        {std::nullopt, xrdb192, 2.0, "Xft.dpi 192"},
        {"1", xrdb192, 1.0, "GDK_SCALE 1"},
        {"3", xrdb192, 3.0, "GDK_SCALE 3"},
        {" 2\n", std::nullopt, 2.0, "GDK_SCALE 2"},
        // GDK_SCALE that is no whole number of at least 1 is passed over for Xft.dpi.
        {"", xrdb192, 2.0, "Xft.dpi 192"},
        {"two", xrdb192, 2.0, "Xft.dpi 192"},
        {"2.5", xrdb192, 2.0, "Xft.dpi 192"},
        {"2x", xrdb192, 2.0, "Xft.dpi 192"},
        {"0", xrdb192, 2.0, "Xft.dpi 192"},
        {"-2", xrdb192, 2.0, "Xft.dpi 192"},
        {"17", xrdb192, 2.0, "Xft.dpi 192"},
        {"99999999999999999999999", xrdb192, 2.0, "Xft.dpi 192"},
        {"0", std::nullopt, 1.0, ""},
        // Kept within 1 to 4.
        {"8", std::nullopt, 4.0, "GDK_SCALE 8"},
        {std::nullopt, "Xft.dpi: 480", 4.0, "Xft.dpi 480"},
        {std::nullopt, "Xft.dpi:\t72", 1.0, "Xft.dpi 72"},
        // Fractions of Xft.dpi are kept.
        {std::nullopt, "Xft.dpi:\t144", 1.5, "Xft.dpi 144"},
        {std::nullopt, "Xft.dpi:\t120.5\n", 120.5 / 96.0, "Xft.dpi 120.5"},
        // Xft.dpi missing, under another name, or no plausible number.
        {std::nullopt, "", 1.0, ""},
        {std::nullopt, "Xft.antialias:\t1\n", 1.0, ""},
        {std::nullopt, "Xft.dpix:\t192\nXterm.dpi:\t192\nXft.dpi\t192\n", 1.0, ""},
        {std::nullopt, "Xft.dpi:\t", 1.0, ""},
        {std::nullopt, "Xft.dpi:\tlarge", 1.0, ""},
        {std::nullopt, "Xft.dpi:\t192dpi", 1.0, ""},
        {std::nullopt, "Xft.dpi:\t0", 1.0, ""},
        {std::nullopt, "Xft.dpi:\t-192", 1.0, ""},
        {std::nullopt, "Xft.dpi:\tnan", 1.0, ""},
        {std::nullopt, "Xft.dpi:\tinf", 1.0, ""},
        {std::nullopt, "Xft.dpi:\t1e9", 1.0, ""},
        // A bad GDK_SCALE and a bad Xft.dpi leave the default.
        {"abc", "Xft.dpi:\t-1", 1.0, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.gdkScale.value_or("(unset)")) + " / " +
                     std::string(c.resources.value_or("(none)")));
        const auto chosen = chooseDesktopScale(c.gdkScale, c.resources);
        EXPECT_DOUBLE_EQ(chosen.scale, c.scale);
        EXPECT_EQ(chosen.source, c.source);
    }
}
} // namespace
} // namespace vadezi::platform
