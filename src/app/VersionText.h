#pragma once

#include <string>

namespace vadezi
{
// What "nimbrel-vadezi --version" prints: the version, then the build's deployment settings
// (the update feed and the allowed web page origins), one per line.
std::string versionText();
// The version alone ("1.0.20").
std::string versionNumber();
} // namespace vadezi
