#pragma once

namespace vadezi
{
// Thread ownership, checked in every build where a comment would otherwise only say "message
// thread". A call from another thread is a fault of ours: it is logged, once per function (the
// process-level tests fail on that line), and the call goes on as it would have without the
// check, since stopping a user's host would lose more than the fault does.
void checkMessageThread(const char* function);
} // namespace vadezi

#define VADEZI_ASSERT_MESSAGE_THREAD() ::vadezi::checkMessageThread(__func__)
