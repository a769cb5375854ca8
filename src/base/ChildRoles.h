#pragma once

namespace vadezi::roles
{
// Identifiers in the child-process argument ("--<identifier>:<channel>") that the host gives
// the children it starts.
inline constexpr const char* scanner = "nimbrelbridgepluginhostscanner";
inline constexpr const char* worker = "nimbrelbridgeworker";
} // namespace vadezi::roles
