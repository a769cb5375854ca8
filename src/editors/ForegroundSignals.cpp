#include "editors/ForegroundSignals.h"

namespace vadezi
{
namespace
{
// On at once; off when the signal has been missing for `offTicks` ticks in a row. True when
// the flag changed.
template<class Flag>
bool debounce(Flag& flag, int& missingTicks, bool signal, int offTicks)
{
    if (signal)
    {
        missingTicks = 0;
        if (flag)
            return false;
        flag = true;
        return true;
    }
    if (!flag || missingTicks++ < offTicks - 1)
        return false;
    flag = false;
    return true;
}
} // namespace

ForegroundSignals::Changes ForegroundSignals::tick(const Sample& sample)
{
    Changes changes;
    changes.ownWindow =
        debounce(ownWindowForeground, notOwnTicks, sample.ownWindowInFront, ownWindowOffTicks);
    const bool request =
        debounce(dAlwaysOnTop, notRequestedTicks, sample.alwaysOnTopRequested, requestOffTicks);
    const bool claim =
        debounce(dIsAnyForeground, noClaimTicks, sample.anyWorkerClaims, claimOffTicks);
    changes.any = changes.ownWindow || request || claim;
    return changes;
}
} // namespace vadezi
