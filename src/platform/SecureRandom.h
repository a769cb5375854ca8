#pragma once

#include <cstddef>
#include <cstdint>

namespace vadezi::platform
{
// Fills the buffer from the system's cryptographic random source. Returns false, leaving the
// buffer untouched, when no such source can be used.
bool fillSecureRandom(std::uint8_t* destination, std::size_t size);
} // namespace vadezi::platform
