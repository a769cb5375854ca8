#pragma once

#include "platform/CredentialStore.h"

namespace vadezi::platform
{
// Records live in the default collection, found by one attribute holding the target name.
class SecretServiceCredentialStore final : public CredentialStore
{
public:
    std::optional<std::string> read(std::string_view targetName) override;
    void write(std::string_view targetName, std::string_view secret) override;
};
} // namespace vadezi::platform
