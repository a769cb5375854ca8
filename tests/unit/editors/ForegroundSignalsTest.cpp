/*
 * Checks how three signals sampled on each tick become flags that decide whether to stay on top. A
 * signal turns its flag on at once, but the flag goes off only after a run of ticks without it: 5
 * for the own window and for a claim, 7 for a request. The first test follows each signal alone,
 * the second overlaps all three, and the last tries each combination on a single tick. As the
 * flags depend on earlier ticks, each sequence starts with a new object.
 */
#include "editors/ForegroundSignals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vadezi
{
namespace
{
enum class Signal
{
    ownWindow,
    request,
    claim,
};

// Sets one field and leaves the other two at their defaults, which must mean absent for the check
// that the other flags stay off.
ForegroundSignals::Sample sampleWith(Signal signal, bool present)
{
    ForegroundSignals::Sample sample;
    switch (signal)
    {
    case Signal::ownWindow:
        sample.ownWindowInFront = present;
        break;
    case Signal::request:
        sample.alwaysOnTopRequested = present;
        break;
    case Signal::claim:
        sample.anyWorkerClaims = present;
        break;
    }
    return sample;
}

// Pairs each signal with the flag it drives, so the table test can treat the three alike.
bool flagOf(const ForegroundSignals& signals, Signal signal)
{
    switch (signal)
    {
    case Signal::ownWindow:
        return signals.anyOwnWindowForeground();
    case Signal::request:
        return signals.alwaysOnTop();
    case Signal::claim:
        return signals.anyForeground();
    }
    // No enumerator gets here; the return covers the path after the switch.
    return false;
}

// One signal over a run of ticks: which ticks carry it, the flag after each tick, and the
// ticks on which a change is reported ('1' for each, one character per tick).
struct SequenceCase
{
    const char* name;
    Signal signal;
    std::string present;
    std::string flag;
    std::string changed;
};

// In "1000000" the signal comes on tick 1 and is missing from tick 2. The fifth missing tick is
// tick 6, so the flag reads "1111100" and changes are reported on ticks 1 and 6, "1000010".
TEST(ForegroundSignals, EachFlagTurnsOnAtOnceAndOffAfterItsRunOfMissingTicks)
{
    const std::vector<SequenceCase> cases{
        {"own window: off on the 5th tick without it", Signal::ownWindow, "1000000", "1111100",
         "1000010"},
        {"request: off on the 7th tick without it", Signal::request, "100000000", "111111100",
         "100000010"},
        {"claim: off on the 5th tick without it", Signal::claim, "1000000", "1111100", "1000010"},
        {"own window: a signal that stays is reported once", Signal::ownWindow, "111", "111",
         "100"},
        {"claim: missing while off counts for nothing", Signal::claim, "00000100000", "00000111110",
         "00000100001"},
        {"own window: absent 4 ticks, back, absent 4 ticks stays on", Signal::ownWindow,
         "1000010000", "1111111111", "1000000000"},
        // Within 300 ms the request is back; the full run of 7 starts again after it.
        {"request: off and on again within 6 ticks stays on", Signal::request, "100000010000000",
         "111111111111110", "100000000000001"},
        {"claim: back on the tick after it went off", Signal::claim, "10000011", "11111011",
         "10000110"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The loop uses one index for all three strings, so a length mismatch must stop the test
        // before it reads past an end.
        ASSERT_EQ(c.flag.size(), c.present.size());
        ASSERT_EQ(c.changed.size(), c.present.size());
        ForegroundSignals signals;
        for (std::size_t tick = 0; tick < c.present.size(); ++tick)
        {
            SCOPED_TRACE("tick " + std::to_string(tick + 1));
            // Ticks are counted by calls and not by a clock, so the test needs no waiting.
            const auto changes = signals.tick(sampleWith(c.signal, c.present[tick] == '1'));
            const bool flag = c.flag[tick] == '1';
            const bool changed = c.changed[tick] == '1';
            EXPECT_EQ(flagOf(signals, c.signal), flag);
            EXPECT_EQ(changes.any, changed);
            // The separate own window report may come only with a change of that flag, never with
            // one of the other two.
            EXPECT_EQ(changes.ownWindow, changed && c.signal == Signal::ownWindow);
            // With a single signal in play, the combined answer must equal that signal's flag.
            EXPECT_EQ(signals.shouldStayOnTop(), flag);
            // The other two flags never follow this signal.
            for (const auto other : {Signal::ownWindow, Signal::request, Signal::claim})
                if (other != c.signal)
                    EXPECT_FALSE(flagOf(signals, other));
        }
    }
}

// The flags count their missing ticks independently. The claim seen on tick 3 is missing on ticks
// 4 to 8 and ends on tick 8, while the request is still present there. Only ticks 1 and 7 change
// the own window flag, so the other reported changes must leave ownWindowChanged false.
TEST(ForegroundSignals, ReportsChangesOfAnyFlagAndOwnWindowChangesApart)
{
    struct Tick
    {
        bool own;
        bool request;
        bool claim;
        bool any;
        bool ownWindowChanged;
    };
    // Own window in front on ticks 1-2, request on ticks 2-8, a claim on tick 3 alone: the own
    // window goes off on tick 7, the claim on tick 8, the request on tick 15.
    const std::vector<Tick> ticks{
        {true, false, false, true, true},    {true, true, false, true, false},
        {false, true, true, true, false},    {false, true, false, false, false},
        {false, true, false, false, false},  {false, true, false, false, false},
        {false, true, false, true, true},    {false, true, false, true, false},
        {false, false, false, false, false}, {false, false, false, false, false},
        {false, false, false, false, false}, {false, false, false, false, false},
        {false, false, false, false, false}, {false, false, false, false, false},
        {false, false, false, true, false},  {false, false, false, false, false},
    };
    ForegroundSignals signals;
    for (std::size_t i = 0; i < ticks.size(); ++i)
    {
        SCOPED_TRACE("tick " + std::to_string(i + 1));
        const auto& t = ticks[i];
        // The sample is filled by position: own window, request, claim.
        const auto changes = signals.tick({t.own, t.request, t.claim});
        EXPECT_EQ(changes.any, t.any);
        EXPECT_EQ(changes.ownWindow, t.ownWindowChanged);
    }
    EXPECT_FALSE(signals.shouldStayOnTop());
}

TEST(ForegroundSignals, StaysOnTopWhileAnyFlagIsOn)
{
    // Each bit stands for one signal, so 0 to 7 covers every combination; 5, for example, is own
    // window and claim without a request.
    for (int bits = 0; bits < 8; ++bits)
    {
        const ForegroundSignals::Sample sample{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
        SCOPED_TRACE("own " + std::to_string(sample.ownWindowInFront) + ", request " +
                     std::to_string(sample.alwaysOnTopRequested) + ", claim " +
                     std::to_string(sample.anyWorkerClaims));
        ForegroundSignals signals;
        // One tick is enough, because a present signal turns its flag on at once.
        signals.tick(sample);
        EXPECT_EQ(signals.anyOwnWindowForeground(), sample.ownWindowInFront);
        EXPECT_EQ(signals.alwaysOnTop(), sample.alwaysOnTopRequested);
        EXPECT_EQ(signals.anyForeground(), sample.anyWorkerClaims);
        // Any one flag suffices, and only the sample with no signal at all gives false.
        EXPECT_EQ(signals.shouldStayOnTop(), bits != 0);
    }
}
} // namespace
} // namespace vadezi
