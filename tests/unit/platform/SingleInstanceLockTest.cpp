/*
 * Takes a lock on a temporary path, sees a second acquire give null while the first holder lives,
 * and gets the lock again once that holder's scope has ended.
 */
#include "platform/SingleInstanceLock.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

namespace vadezi
{
namespace
{
TEST(SingleInstanceLock, IsHeldByOneHolderAtATime)
{
    const auto path = juce::File::createTempFile(".lock").getFullPathName().toStdString();
    {
        const auto first = platform::SingleInstanceLock::acquire(path);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(platform::SingleInstanceLock::acquire(path), nullptr);
    }
    EXPECT_NE(platform::SingleInstanceLock::acquire(path), nullptr);
    juce::File(path).deleteFile();
}
} // namespace
} // namespace vadezi
