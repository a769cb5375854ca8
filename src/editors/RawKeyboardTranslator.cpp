/*
 * Turns raw key presses and releases into named key events such as "ctrl+a", passed to a callback.
 * Each press is looked up by make code, prefixed with the modifiers held at that moment and
 * remembered under an id until its release. A release repeats the remembered text, so both events
 * of a key match even when the modifiers changed in between.
 */
#include "editors/RawKeyboardTranslator.h"

#include <array>
#include <string_view>

namespace vadezi
{
namespace
{
// Names by make code; an empty entry has no name.
constexpr std::array<std::string_view, 84> keyNames = [] {
    std::array<std::string_view, 84> names{};
    constexpr std::string_view digits[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"};
    for (int i = 0; i < 10; ++i)
        names[2 + std::size_t(i)] = digits[i];
    constexpr std::string_view upperRow[] = {"q", "w", "e", "r", "t", "y", "u", "i", "o", "p"};
    for (int i = 0; i < 10; ++i)
        names[16 + std::size_t(i)] = upperRow[i];
    constexpr std::string_view homeRow[] = {"a", "s", "d", "f", "g", "h", "j", "k", "l"};
    for (int i = 0; i < 9; ++i)
        names[30 + std::size_t(i)] = homeRow[i];
    constexpr std::string_view lowerRow[] = {"z", "x", "c", "v", "b", "n", "m"};
    for (int i = 0; i < 7; ++i)
        names[44 + std::size_t(i)] = lowerRow[i];
    names[1] = "esc";
    names[12] = "-";
    names[13] = "+";
    names[14] = "backspace";
    names[15] = "tab";
    names[26] = "[";
    names[27] = "]";
    names[28] = "enter";
    names[39] = ";";
    names[40] = "'";
    names[41] = "`";
    names[43] = "\\";
    names[51] = ",";
    names[52] = ".";
    names[53] = "/";
    names[57] = "space";
    names[71] = "home";
    names[72] = "up";
    names[74] = "-";
    names[75] = "left";
    names[77] = "right";
    names[78] = "+";
    names[80] = "down";
    names[83] = "delete";
    return names;
}();

// Keeps keys that share a make code apart by their prefix flags: code 72 gives 0x48 alone and
// 0xE048 with e0.
int keyId(int makeCode, bool e0, bool e1)
{
    int id = makeCode & 0xff;
    if (e0)
        id |= 0xE000;
    if (e1)
        id |= 0xE100;
    return id;
}
} // namespace

RawKeyboardTranslator::RawKeyboardTranslator(
    std::function<void(const protocol::KeyDescription&)> keyCallback)
    : onKey(std::move(keyCallback))
{
}

// The prefix flags play no part here, so 72 is "up" with or without e0. Codes past the table and
// empty entries give nullopt.
std::optional<std::string> RawKeyboardTranslator::nameOf(int makeCode)
{
    const auto code = std::size_t(makeCode & 0xff);
    if (code >= keyNames.size() || keyNames[code].empty())
        return std::nullopt;
    return std::string(keyNames[code]);
}

void RawKeyboardTranslator::handleRawKey(int makeCode, bool e0, bool e1, bool released)
{
    const int id = keyId(makeCode, e0, e1);
    const auto held = heldKeys.find(id);
    if (released)
    {
        if (held == heldKeys.end())
            return;
        // Taken out before the erase destroys it.
        const auto description = std::move(held->second);
        heldKeys.erase(held);
        if (description.has_value())
            onKey({false, *description});
        return;
    }
    // A repeated press of a held key sends nothing.
    if (held != heldKeys.end())
        return;
    auto description = nameOf(makeCode);
    if (description.has_value())
    {
        std::string prefixes;
        if (heldKeys.contains(leftCtrl))
            prefixes += "ctrl+";
        if (heldKeys.contains(leftAlt))
            prefixes += "alt+";
        if (heldKeys.contains(leftShift) || heldKeys.contains(rightShift))
            prefixes += "shift+";
        description = prefixes + *description;
        onKey({true, *description});
    }
    // Keys without a name are stored too: the modifier checks above look for ids, not names.
    heldKeys.emplace(id, std::move(description));
}

void RawKeyboardTranslator::releaseAll()
{
    // The map is emptied before the callbacks run, and a later release of these keys finds no
    // entry and is ignored.
    auto held = std::move(heldKeys);
    heldKeys.clear();
    for (const auto& [id, description] : held)
        if (description.has_value())
            onKey({false, *description});
}
} // namespace vadezi
