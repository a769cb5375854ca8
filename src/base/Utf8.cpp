#include "base/Utf8.h"

namespace vadezi::utf8
{
std::size_t sequenceLength(std::string_view text)
{
    if (text.empty())
        return 0;
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto lead = byte(0);
    if (lead < 0x80)
        return 1;

    // The second byte's range depends on the lead byte: this is what rules out overlong
    // forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    }
    else
        return 0;

    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

bool isValid(std::string_view text)
{
    while (!text.empty())
    {
        const auto length = sequenceLength(text);
        if (length == 0)
            return false;
        text.remove_prefix(length);
    }
    return true;
}

std::optional<juce::String> toJuceString(std::string_view text)
{
    if (!isValid(text))
        return std::nullopt;
    // Well-formed now, so JUCE's count and its copy agree; the length keeps an embedded NUL
    // from ending the text early in one place and not in the other.
    return juce::String(juce::CharPointer_UTF8(text.data()),
                        juce::CharPointer_UTF8(text.data() + text.size()));
}

std::string makeValid(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    while (!text.empty())
    {
        const auto length = sequenceLength(text);
        if (length == 0)
        {
            result += "\xEF\xBF\xBD";
            text.remove_prefix(1);
            continue;
        }
        result.append(text.substr(0, length));
        text.remove_prefix(length);
    }
    return result;
}

juce::String toJuceStringLossy(std::string_view text)
{
    return *toJuceString(makeValid(text));
}
} // namespace vadezi::utf8
