#include "net/AllowedOrigins.h"

#include <algorithm>
#include <array>

namespace vadezi
{
bool isAllowedOrigin(std::string_view origin)
{
    static constexpr std::array<std::string_view, 4> allowedOrigins{VADEZI_ALLOWED_ORIGINS};
    return std::find(allowedOrigins.begin(), allowedOrigins.end(), origin) != allowedOrigins.end();
}
} // namespace vadezi
