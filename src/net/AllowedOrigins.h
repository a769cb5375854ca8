#pragma once

#include <string_view>

namespace vadezi
{
// Web page origins allowed to open connections to either server: an exact, case-sensitive
// match of the HTTP "origin" header. The list is fixed when the product is built.
bool isAllowedOrigin(std::string_view origin);
} // namespace vadezi
