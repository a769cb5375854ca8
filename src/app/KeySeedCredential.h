#pragma once

#include "base/Bytes.h"
#include "platform/CredentialStore.h"

namespace vadezi
{
inline constexpr const char* keySeedTargetName = "Nimbrel/VadeziKeySeed";

// Reads the installation's key seed (stored as Base64 text), or creates and stores a new one
// when there is no record. A store that cannot be read is an error, never a reason to replace
// the user's seed: "could not read or write credential".
Bytes loadOrCreateKeySeed(platform::CredentialStore& store);
} // namespace vadezi
