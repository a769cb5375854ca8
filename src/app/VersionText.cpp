/*
 * Assembles the version output from compile-time macros, adding one line for each entry of
 * allowedOrigins(), so an empty list adds none.
 */
#include "app/VersionText.h"

#include "net/AllowedOrigins.h"

namespace vadezi
{
std::string versionText()
{
    std::string text = "nimbrel-vadezi " VADEZI_VERSION "\n";
    text += "appcast: " VADEZI_APPCAST_URL "\n";
    for (const auto origin : allowedOrigins())
    {
        text += "allowed origin: ";
        text += origin;
        text += '\n';
    }
    return text;
}

std::string versionNumber()
{
    return VADEZI_VERSION;
}
} // namespace vadezi
