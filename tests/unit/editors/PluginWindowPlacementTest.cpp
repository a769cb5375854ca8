/*
 * Checks where a plugin window is put and what is logged about that choice, without opening a
 * window. Each call hands a requested position, a window size, the displays and the main user area
 * to one static function, whose result carries the top-left corner and a log text. A request
 * stands if the title bar strip just above it overlaps a display; otherwise the corner is 40,40.
 * With no request the window is centred by the size of the main user area, or goes to 40,40 if
 * there is none.
 */
#include "editors/PluginWindow.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vadezi
{
namespace
{
using Area = juce::Rectangle<int>;
using Position = juce::Point<int>;

const Area primary{0, 0, 1920, 1080};
// Joins the primary's right edge at x 1920 and is 56 rows shorter, so the area below it belongs to
// no display.
const Area secondary{1920, 0, 1280, 1024};

struct PlacementCase
{
    const char* name;
    // Empty selects centring. A request that is refused is not centred but goes to 40,40, even
    // when a main user area is given.
    std::optional<Position> requested;
    int width;
    int height;
    std::vector<Area> displays;
    // Decides the expected corner only in cases without a request; empty stands for no main
    // display.
    std::optional<Area> mainUserArea;
    Position expected;
};

TEST(PluginWindowPlacement, KeepsATitleBarThatTouchesADisplayAndFallsBackOtherwise)
{
    // The strip is as wide as the window, 20 high, and ends at the requested y. At x -399 a
    // 400-wide strip covers -399 to 1 and keeps one column on the display; at -400 it ends at 0
    // and is refused. A display without area does not count, even inside the strip.
    const std::vector<PlacementCase> cases{
        {"request inside the display",
         Position{100, 100},
         400,
         300,
         {primary},
         primary,
         {100, 100}},
        // The strip spans y -20..0 and so lies wholly above the display.
        {"title bar above the display", Position{100, 0}, 400, 300, {primary}, primary, {40, 40}},
        {"one row of the title bar on the display",
         Position{100, 1},
         400,
         300,
         {primary},
         primary,
         {100, 1}},
        {"title bar right of the display",
         Position{5000, 100},
         400,
         300,
         {primary},
         primary,
         {40, 40}},
        {"one column on the display's right edge",
         Position{1919, 100},
         400,
         300,
         {primary},
         primary,
         {1919, 100}},
        {"starts at the display's right edge",
         Position{1920, 100},
         400,
         300,
         {primary},
         primary,
         {40, 40}},
        {"one column on the display's left edge",
         Position{-399, 100},
         400,
         300,
         {primary},
         primary,
         {-399, 100}},
        {"ends at the display's left edge",
         Position{-400, 100},
         400,
         300,
         {primary},
         primary,
         {40, 40}},
        {"title bar below the display",
         Position{100, 1101},
         400,
         300,
         {primary},
         primary,
         {40, 40}},
        {"request without any display", Position{100, 100}, 400, 300, {}, primary, {40, 40}},
        {"centred in the main user area",
         std::nullopt,
         400,
         300,
         {primary},
         Area{0, 0, 1920, 1040},
         {760, 370}},
        // Only the user area's size counts: (1280 - 400) / 2, (1024 - 300) / 2 from 0.
        {"centred from 0 when the main area is elsewhere",
         std::nullopt,
         400,
         300,
         {primary, secondary},
         secondary,
         {440, 362}},
        {"centred window wider than the user area",
         std::nullopt,
         1600,
         300,
         {primary},
         Area{0, 0, 1280, 1024},
         {-160, 362}},
        {"no request and no main display",
         std::nullopt,
         400,
         300,
         {primary},
         std::nullopt,
         {40, 40}},
        {"no request, no main display, no displays",
         std::nullopt,
         400,
         300,
         {},
         std::nullopt,
         {40, 40}},
        {"title bar on the second display only",
         Position{2000, 50},
         400,
         300,
         {primary, secondary},
         secondary,
         {2000, 50}},
        // Below the shorter second display and right of the first one.
        {"title bar in the gap between displays",
         Position{2000, 1100},
         400,
         300,
         {primary, secondary},
         primary,
         {40, 40}},
        {"zero-size display inside the title bar",
         Position{100, 100},
         400,
         300,
         {Area{200, 90, 0, 0}},
         std::nullopt,
         {40, 40}},
        {"zero-height display across the title bar",
         Position{100, 100},
         400,
         300,
         {Area{0, 90, 1920, 0}},
         std::nullopt,
         {40, 40}},
    };
    for (const auto& c : cases)
    {
        // The cases share one assertion, so this trace is what names the failing one.
        SCOPED_TRACE(c.name);
        const auto placement =
            PluginWindow::place(c.requested, c.width, c.height, c.displays, c.mainUserArea);
        EXPECT_EQ(placement.topLeft, c.expected);
    }
}

TEST(PluginWindowPlacement, LogsTheDisplaysTheTestedStripAndTheResult)
{
    const auto kept =
        PluginWindow::place(Position{2000, 50}, 400, 300, {primary, secondary}, primary);
    // The strip follows from the request: y 50 minus 20 gives 30, and the width stays 400. It
    // overlaps the second display, which spans x 1920 to 3200, hence result 1.
    EXPECT_EQ(kept.log, "Display rectangles:\n"
                        "0,0 1920x1080\n"
                        "1920,0 1280x1024\n"
                        "Testing: 2000,30 400x20\n"
                        "Result: 1\n");

    // A refused request still shows the strip that was tested, not the fallback's.
    const auto refused = PluginWindow::place(Position{100, 0}, 400, 300, {primary}, primary);
    EXPECT_EQ(refused.log, "Display rectangles:\n"
                           "0,0 1920x1080\n"
                           "Testing: 100,-20 400x20\n"
                           "Result: 0\n");
}
} // namespace
} // namespace vadezi
