#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vadezi::utf8
{
// The length in bytes of the well-formed UTF-8 sequence at the start of `text`, or 0 when it
// does not start with one. Well-formed means what the Unicode standard calls so: no overlong
// forms, no surrogates (U+D800 to U+DFFF), nothing above U+10FFFF, no lone continuation bytes
// and no truncated sequences.
std::size_t sequenceLength(std::string_view text);

bool isValid(std::string_view text);

// Outside text as a JUCE string, or nullopt when it is not well-formed UTF-8. JUCE's own
// conversions size their buffer by decoding and then copy the raw bytes, so that malformed
// input writes past the allocation: outside bytes become JUCE strings only through here.
std::optional<juce::String> toJuceString(std::string_view text);

// The same for text that must be shown or sent whatever it holds: each byte that is not part
// of a well-formed sequence becomes U+FFFD.
juce::String toJuceStringLossy(std::string_view text);
std::string makeValid(std::string_view text);
} // namespace vadezi::utf8
