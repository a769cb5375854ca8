#pragma once

#include <optional>
#include <string>

namespace vadezi::platform
{
// Makes the path a directory of this user's own: created with mode 0700 when missing. True when
// it is then a real directory (no symbolic link) owned by the effective user with mode 0700;
// anything else found there is left as it is and refused.
bool makePrivateDirectory(const std::string& path);

// The private directory that holds this user's child-process channels: "nimbrel-vadezi" in
// $XDG_RUNTIME_DIR when that names an absolute path, otherwise /tmp/nimbrel-vadezi-<uid>. The
// host and its children find the same one. Nothing when it cannot be made or is refused.
std::optional<std::string> childChannelDirectory();
} // namespace vadezi::platform
