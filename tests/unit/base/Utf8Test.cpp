/*
 * Runs one table of well-formed and malformed byte strings through the strict check, the strict
 * conversion and the lossy conversion. The two strict functions must agree on each row, and the
 * lossy one must give well-formed text for all of them. A second, smaller table fixes the exact
 * replacement text.
 */
#include "base/Utf8.h"

#include <gtest/gtest.h>

namespace vadezi
{
namespace
{
struct Case
{
    const char* what;
    std::string bytes;
    bool valid;
};

// Several rows sit on either side of a limit: ED 9F BF is U+D7FF and ED A0 80 would be U+D800, the
// first surrogate; F4 8F BF BF is U+10FFFF and F4 90 80 80 would be one more.
const Case cases[] = {
    {"empty", "", true},
    {"ASCII", "Caf.so", true},
    {"two bytes", "Caf\xC3\xA9", true},
    {"three bytes", "\xE2\x82\xAC", true},
    {"four bytes", "\xF0\x9F\x8E\xB9", true},
    {"highest code point", "\xF4\x8F\xBF\xBF", true},
    {"last before surrogates", "\xED\x9F\xBF", true},
    {"first after surrogates", "\xEE\x80\x80", true},
    {"Latin-1", "Caf\xE9.so", false},
    {"overlong two bytes", "\xC1\x81", false},
    {"overlong NUL", "\xC0\x80", false},
    {"overlong three bytes", "\xE0\x80\xAF", false},
    {"overlong four bytes", "\xF0\x80\x80\xAF", false},
    {"high surrogate", "\xED\xA0\x80", false},
    {"low surrogate", "\xED\xBF\xBF", false},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false},
    {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
    {"lone continuation", "a\x80z", false},
    {"continuation run", "\xBF\xBF\xBF", false},
    {"truncated two bytes", "x\xC3", false},
    {"truncated three bytes", "\xE2\x82", false},
    {"truncated four bytes", "\xF0\x9F\x8E", false},
    {"lead then ASCII", "\xE2z\x82", false},
    {"byte FF", "\xFF", false},
};

TEST(Utf8, TellsWellFormedTextFromEveryMalformedKind)
{
    for (const auto& c : cases)
    {
        EXPECT_EQ(utf8::isValid(c.bytes), c.valid) << c.what;
        const auto converted = utf8::toJuceString(c.bytes);
        // Stops the test on a mismatch, because the optional is dereferenced next for valid rows.
        ASSERT_EQ(converted.has_value(), c.valid) << c.what;
        if (c.valid)
            EXPECT_EQ(converted->toStdString(), c.bytes) << c.what;
    }
}

TEST(Utf8, LossyConversionReplacesEachStrayByteAndKeepsTheRest)
{
    // EF BF BD is U+FFFD. One stands for each stray byte, not for each bad sequence: ED A0 80 z
    // gives three of them and then the z.
    const struct
    {
        std::string bytes;
        std::string expected;
    } lossy[] = {
        {"Caf\xE9.so", "Caf\xEF\xBF\xBD.so"},
        {"\xC1\x81", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80z", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"ok \xE2\x82\xAC", "ok \xE2\x82\xAC"},
        {"\xF0\x9F\x8E", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : lossy)
    {
        EXPECT_EQ(utf8::makeValid(c.bytes), c.expected);
        EXPECT_EQ(utf8::toJuceStringLossy(c.bytes).toStdString(), c.expected);
    }
    // Every case of the table, whatever it holds, comes out well-formed.
    for (const auto& c : cases)
        EXPECT_TRUE(utf8::isValid(utf8::toJuceStringLossy(c.bytes).toStdString())) << c.what;
}
} // namespace
} // namespace vadezi
