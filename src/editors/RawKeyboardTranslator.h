#pragma once

#include "protocol/ControlMessages.h"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace vadezi
{
// Turns raw key events (scan code set 1 make codes with their prefixes) into the key
// descriptions the web app understands, such as "ctrl+z". A key's press and release are
// reported once each, with the same text, whatever modifiers changed in between; auto-repeat
// is ignored. Message thread.
class RawKeyboardTranslator final
{
public:
    explicit RawKeyboardTranslator(std::function<void(const protocol::KeyDescription&)> onKey);

    void handleRawKey(int makeCode, bool e0, bool e1, bool released);
    // Reports every held key as released, in key-id order, and forgets them: when the
    // keyboard stops reaching the bridge, the web app must not think a key is still down.
    void releaseAll();

    // The key's name, from the low eight bits of its make code; none for keys without one
    // (modifiers, function keys).
    static std::optional<std::string> nameOf(int makeCode);

private:
    static constexpr int leftCtrl = 29;
    static constexpr int leftAlt = 56;
    static constexpr int leftShift = 42;
    static constexpr int rightShift = 54;

    std::map<int, std::optional<std::string>> heldKeys;
    std::function<void(const protocol::KeyDescription&)> onKey;
};
} // namespace vadezi
