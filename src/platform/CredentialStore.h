#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vadezi::platform
{
// A per-user store of short secrets addressed by a target name.
class CredentialStore
{
public:
    // The store exists but could not be read or written: locked, unreachable or refused.
    struct Unavailable : std::runtime_error
    {
        using std::runtime_error::runtime_error;
    };

    virtual ~CredentialStore() = default;

    // The secret, or nothing when no record has that name. Throws Unavailable.
    virtual std::optional<std::string> read(std::string_view targetName) = 0;
    // Creates or replaces the record. Throws Unavailable.
    virtual void write(std::string_view targetName, std::string_view secret) = 0;
};

// The desktop's Secret Service keyring (GNOME Keyring, KWallet).
std::unique_ptr<CredentialStore> createDesktopCredentialStore();
} // namespace vadezi::platform
