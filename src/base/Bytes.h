#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vadezi
{
using Bytes = std::vector<std::uint8_t>;

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string toBase64(std::span<const std::uint8_t> bytes);

// Decodes up to the first character outside the Base64 alphabet ("=" included) and keeps
// what was decoded before it; leftover bits of an incomplete byte are dropped.
Bytes fromBase64Lenient(std::string_view text);

// Overwrites the bytes with zeros in a way the compiler cannot drop as a dead store.
void wipe(std::span<std::uint8_t> bytes);
void wipe(std::string& text);
} // namespace vadezi
