#include "base/Log.h"

#include <gtest/gtest.h>

namespace vadezi
{
namespace
{
TEST(Log, OutsideTextCannotBreakOrForgeALine)
{
    const std::pair<std::string, std::string> cases[] = {
        {"native", "native"},
        {"x\nlistening on 9002", "x\\x0alistening on 9002"},
        {std::string("a\0b\r\x1b[2J\x7f", 9), "a\\x00b\\x0d\\x1b[2J\\x7f"},
        {"back\\x0aslash", "back\\\\x0aslash"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        // Bytes that are not UTF-8 are escaped one by one; the line stays UTF-8.
        {"Caf\xE9.so", "Caf\\xe9.so"},
        {"\xC1\x81 \xED\xA0\x80", "\\xc1\\x81 \\xed\\xa0\\x80"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(escapeForLog(text), expected);
}
} // namespace
} // namespace vadezi
