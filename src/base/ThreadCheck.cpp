/*
 * Logs the first off-thread call for a given function name and stays silent about repeats.
 */
#include "base/ThreadCheck.h"

#include "base/Log.h"

#include <juce_events/juce_events.h>

#include <mutex>
#include <set>
#include <string>

namespace vadezi
{
void checkMessageThread(const char* function)
{
    // Also false when no message manager exists, and does not create one.
    if (juce::MessageManager::existsAndIsCurrentThread())
        return;
    static std::mutex lock;
    static std::set<std::string> reported;
    const std::lock_guard guard(lock);
    if (reported.insert(function).second)
        logLine("Thread check failed: ", function, " ran off the message thread");
}
} // namespace vadezi
