/*
 * Runs queued calls in the order they were pushed, until drain finds the queue empty.
 */
#include "base/PendingCallQueue.h"

namespace vadezi
{
void PendingCallQueue::push(UniqueFunction call)
{
    const std::lock_guard guard(lock);
    calls.push_back(std::move(call));
}

void PendingCallQueue::drain()
{
    for (;;)
    {
        // Declared outside the locked block so that the call is also destroyed after the unlock.
        UniqueFunction next;
        {
            const std::lock_guard guard(lock);
            if (calls.empty())
                return;
            next = std::move(calls.front());
            calls.pop_front();
        }
        next();
    }
}
} // namespace vadezi
