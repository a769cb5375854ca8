/*
 * Feeds raw key events to the translator and compares the text it passes to its callback with the
 * expected presses and releases. The translator keeps state between events: held modifiers become
 * prefixes of the next named key, and held keys are remembered so that repeats are dropped and a
 * release repeats the text of its press. Releasing everything empties that state. The key name
 * table is checked separately through a static function that needs no translator.
 */
#include "editors/RawKeyboardTranslator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vadezi
{
namespace
{
// One raw event: a make code, its prefix, and whether the key went up.
struct RawKey
{
    int makeCode;
    // Tells apart keys that share a make code: 29 is left ctrl without the prefix and right ctrl
    // with it.
    bool e0 = false;
    bool released = false;
};

RawKey down(int code, bool e0 = false)
{
    return {code, e0, false};
}

RawKey up(int code, bool e0 = false)
{
    return {code, e0, true};
}

struct Sequence
{
    const char* name;
    std::vector<RawKey> events;
    // Makes translate() call releaseAll after the last event, while keys may still be down.
    bool releaseAllAtEnd;
    // What the web app receives: "+text" for a press, "-text" for a release.
    std::vector<std::string> expected;
};

constexpr int ctrl = 29, alt = 56, leftShift = 42, rightShift = 54, z = 44, a = 30, enter = 28,
              up8 = 72, f1 = 59;

std::vector<std::string> translate(const Sequence& sequence)
{
    // Declared before the translator, whose callback holds a reference to it, so that it is
    // destroyed after the translator.
    std::vector<std::string> sent;
    RawKeyboardTranslator translator([&sent](const protocol::KeyDescription& key) {
        sent.push_back((key.keyDown ? "+" : "-") + key.keyDescription);
    });
    for (const auto& event : sequence.events)
        translator.handleRawKey(event.makeCode, event.e0, false, event.released);
    if (sequence.releaseAllAtEnd)
        translator.releaseAll();
    return sent;
}

TEST(RawKeyboardTranslator, TurnsRawEventSequencesIntoKeyDescriptions)
{
    // Prefixes come out as ctrl, alt, shift whatever the order of pressing. Releasing all goes by
    // ascending key id, not by time: z (44) is pressed before a (30), yet a is released first. A
    // held shift has no name, so it gets no release of its own.
    const std::vector<Sequence> sequences = {
        {"left ctrl and z", {down(ctrl), down(z), up(z), up(ctrl)}, false, {"+ctrl+z", "-ctrl+z"}},
        {"right ctrl is no modifier",
         {down(ctrl, true), down(z), up(z), up(ctrl, true)},
         false,
         {"+z", "-z"}},
        {"all three prefixes in order, either shift",
         {down(rightShift), down(alt), down(ctrl), down(a)},
         false,
         {"+ctrl+alt+shift+a"}},
        {"left shift", {down(leftShift), down(a)}, false, {"+shift+a"}},
        {"auto-repeat gives one press", {down(z), down(z), down(z), up(z)}, false, {"+z", "-z"}},
        {"the release keeps the text of the press",
         {down(z), down(leftShift), up(z), up(leftShift)},
         false,
         {"+z", "-z"}},
        {"keypad 8 and the up arrow",
         {down(up8), up(up8), down(up8, true), up(up8, true)},
         false,
         {"+up", "-up", "+up", "-up"}},
        {"keypad enter", {down(enter, true), up(enter, true)}, false, {"+enter", "-enter"}},
        {"a key without a name", {down(f1), up(f1)}, false, {}},
        {"a release never pressed", {up(z), up(ctrl)}, false, {}},
        {"release all, in key-id order, named keys only",
         {down(up8, true), down(leftShift), down(z), down(a)},
         true,
         {"+up", "+shift+z", "+shift+a", "-shift+a", "-shift+z", "-up"}},
        {"after release all, the keys are gone",
         {down(z), down(a)},
         true,
         {"+z", "+a", "-a", "-z"}},
    };
    for (const auto& sequence : sequences)
        EXPECT_EQ(translate(sequence), sequence.expected) << sequence.name;
}

TEST(RawKeyboardTranslator, ForgetsHeldKeysOnReleaseAll)
{
    std::vector<std::string> sent;
    RawKeyboardTranslator translator([&sent](const protocol::KeyDescription& key) {
        sent.push_back((key.keyDown ? "+" : "-") + key.keyDescription);
    });
    translator.handleRawKey(z, false, false, false);
    translator.releaseAll();
    // The physical release that follows is no news, and a new press is one.
    translator.handleRawKey(z, false, false, true);
    // If releaseAll had left z marked as held, this press would pass for an auto-repeat and the
    // second "+z" would be missing.
    translator.handleRawKey(z, false, false, false);
    EXPECT_EQ(sent, (std::vector<std::string>{"+z", "-z", "+z"}));
}

TEST(RawKeyboardTranslator, NamesKeysByTheLowEightBitsOfTheMakeCode)
{
    // The last entry shows the masking: 0x148 is 256 + 72, and its low eight bits, 72, name the up
    // key. Main and keypad keys may share a name, as 12 and 74 do with "-".
    const std::vector<std::pair<int, const char*>> names = {
        {1, "esc"},        {2, "1"},    {10, "9"},     {11, "0"},      {12, "-"},     {13, "+"},
        {14, "backspace"}, {15, "tab"}, {16, "q"},     {25, "p"},      {26, "["},     {27, "]"},
        {39, ";"},         {40, "'"},   {41, "`"},     {43, "\\"},     {50, "m"},     {51, ","},
        {52, "."},         {53, "/"},   {57, "space"}, {71, "home"},   {74, "-"},     {75, "left"},
        {77, "right"},     {78, "+"},   {80, "down"},  {83, "delete"}, {0x148, "up"},
    };
    for (const auto& [code, name] : names)
        EXPECT_EQ(RawKeyboardTranslator::nameOf(code), std::optional<std::string>(name)) << code;
    // Modifiers have no name, which is why pressing one by itself sends nothing.
    for (const int code : {0, ctrl, leftShift, rightShift, alt, 55, 58, f1, 73, 76, 79, 84, 255})
        EXPECT_EQ(RawKeyboardTranslator::nameOf(code), std::nullopt) << code;
}
} // namespace
} // namespace vadezi
