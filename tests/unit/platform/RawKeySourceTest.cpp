#include "platform/RawKeySource.h"

#include <gtest/gtest.h>

namespace vadezi::platform
{
namespace
{
TEST(RawKeySource, MapsLinuxInputCodesToSetOneMakeCodes)
{
    struct Case
    {
        int evdev;
        int makeCode;
        bool e0;
    };
    // Plain keys are their own make codes; the E0 keys are named by their set-1 code.
    const Case cases[] = {
        {1, 0x01, false},  {29, 0x1D, false}, {44, 0x2C, false}, {72, 0x48, false},
        {83, 0x53, false}, {96, 0x1C, true},  {97, 0x1D, true},  {98, 0x35, true},
        {100, 0x38, true}, {102, 0x47, true}, {103, 0x48, true}, {104, 0x49, true},
        {105, 0x4B, true}, {106, 0x4D, true}, {107, 0x4F, true}, {108, 0x50, true},
        {109, 0x51, true}, {110, 0x52, true}, {111, 0x53, true}, {125, 0x5B, true},
        {126, 0x5C, true}, {127, 0x5D, true},
    };
    for (const auto& each : cases)
    {
        const auto key = RawKeySource::fromEvdev(each.evdev, true);
        ASSERT_TRUE(key.has_value()) << each.evdev;
        EXPECT_EQ(key->makeCode, each.makeCode) << each.evdev;
        EXPECT_EQ(key->e0, each.e0) << each.evdev;
        EXPECT_TRUE(key->released);
    }
    // Keys without a set-1 code here: none, F11 and F12 (87, 88 in set 1 but beyond the plain
    // range), multimedia keys, and codes outside the table.
    for (const int evdev : {0, 84, 87, 88, 99, 101, 112, 113, 124, 128, 240, -8})
        EXPECT_FALSE(RawKeySource::fromEvdev(evdev, false).has_value()) << evdev;
}
} // namespace
} // namespace vadezi::platform
