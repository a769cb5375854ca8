#include "net/AllowedOrigins.h"

#include <algorithm>

namespace vadezi
{
namespace
{
// The build decides how many there are (the development origin is optional).
constexpr std::string_view builtInOrigins[]{VADEZI_ALLOWED_ORIGINS};
} // namespace

std::span<const std::string_view> allowedOrigins()
{
    return builtInOrigins;
}

bool isAllowedOrigin(std::string_view origin)
{
    return std::find(std::begin(builtInOrigins), std::end(builtInOrigins), origin) != std::end(builtInOrigins);
}
} // namespace vadezi
