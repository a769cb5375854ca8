#include "net/ChildProcessCoordinator.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vadezi
{
namespace
{
// A child that ends before it opens its channel (a crash at start, a kill) is given up on as
// soon as it has gone, not after the channel's time-out: a launch, or the next spare worker,
// would otherwise wait for it.
TEST(ChildProcessCoordinator, GivesUpOnAChildThatEndsBeforeItOpensItsChannel)
{
    ChildProcessCoordinator coordinator;
    constexpr int timeoutMs = 60000;
    ASSERT_TRUE(coordinator.spawnWorkerProcess(juce::File("/bin/true"), "nimbreltest", timeoutMs));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(coordinator.connectToWorkerProcess());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(timeoutMs / 2));
}
} // namespace
} // namespace vadezi
