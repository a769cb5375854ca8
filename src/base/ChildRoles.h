#pragma once

#include <string_view>

namespace vadezi::roles
{
// Identifiers in the child-process argument ("--<identifier>:<channel>") that the host gives
// the children it starts.
inline constexpr const char* scanner = "nimbrelbridgepluginhostscanner";
inline constexpr const char* worker = "nimbrelbridgeworker";

// Whether a command-line argument starts one of the child roles.
inline bool isChildArgument(std::string_view argument)
{
    for (const std::string_view role : {scanner, worker})
        if (argument.size() > role.size() + 2 && argument.starts_with("--") &&
            argument.substr(2).starts_with(role) && argument[role.size() + 2] == ':')
            return true;
    return false;
}
} // namespace vadezi::roles
