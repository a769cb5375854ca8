#pragma once

#include <atomic>

namespace vadezi
{
// The three signals that decide whether the bridge's editor windows stay on top: a window of
// the bridge's own executable is in front, the web app asks for it, a worker claims the
// foreground while it opens or shows a window. The host samples them every 50 ms; each turns
// its flag on at once and off only after it has stayed off for several ticks, so that
// switching between the browser and a bridge window never lets the windows drop.
class ForegroundSignals final
{
public:
    struct Sample
    {
        bool ownWindowInFront = false;
        bool alwaysOnTopRequested = false;
        bool anyWorkerClaims = false;
    };

    struct Changes
    {
        bool any = false;
        // The own-window flag changed, either way.
        bool ownWindow = false;
    };

    // Off on the fifth, seventh and fifth consecutive tick without the signal.
    static constexpr int ownWindowOffTicks = 5;
    static constexpr int requestOffTicks = 7;
    static constexpr int claimOffTicks = 5;

    Changes tick(const Sample& sample);

    bool anyOwnWindowForeground() const { return ownWindowForeground; }
    bool alwaysOnTop() const { return dAlwaysOnTop.load(); }
    bool anyForeground() const { return dIsAnyForeground.load(); }
    bool shouldStayOnTop() const { return anyForeground() || ownWindowForeground || alwaysOnTop(); }

private:
    bool ownWindowForeground = false;
    std::atomic<bool> dAlwaysOnTop{false};
    std::atomic<bool> dIsAnyForeground{false};
    int notOwnTicks = 0;
    int notRequestedTicks = 0;
    int noClaimTicks = 0;
};
} // namespace vadezi
