#pragma once

#include "base/UniqueFunction.h"

#include <deque>
#include <mutex>

namespace vadezi
{
// Calls waiting to run on the message thread. Any thread may add; the message thread drains.
// The lock guards only the queue and is never held while a call runs, so a call may queue
// further calls, and those run in the same drain.
class PendingCallQueue
{
public:
    void push(UniqueFunction call);
    void drain();

private:
    std::mutex lock;
    std::deque<UniqueFunction> calls;
};
} // namespace vadezi
