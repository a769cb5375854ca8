#pragma once

#include <span>
#include <string_view>

namespace vadezi
{
// Web page origins allowed to open connections to either server: an exact, case-sensitive
// match of the HTTP "origin" header. The list is fixed when the product is built.
bool isAllowedOrigin(std::string_view origin);

// The list itself, in the build's order (for --version).
std::span<const std::string_view> allowedOrigins();
} // namespace vadezi
