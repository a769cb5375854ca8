/*
 * Turns the credential store's one text record into the key seed, or makes a new seed and returns
 * it only once its Base64 text has been stored. The text copy is wiped before the seed is
 * returned, and an unavailable store ends in an exception.
 */
#include "app/KeySeedCredential.h"

#include "integrity/StateIntegrity.h"

#include <stdexcept>

namespace vadezi
{
namespace
{
[[noreturn]] void credentialFailed()
{
    throw std::runtime_error("could not read or write credential");
}
} // namespace

Bytes loadOrCreateKeySeed(platform::CredentialStore& store)
{
    std::optional<std::string> stored;
    try
    {
        stored = store.read(keySeedTargetName);
    }
    catch (const platform::CredentialStore::Unavailable&)
    {
        credentialFailed();
    }

    if (stored.has_value())
    {
        auto seed = fromBase64Lenient(*stored);
        wipe(*stored);
        return seed;
    }

    auto seed = createSeed();
    auto text = toBase64(seed);
    try
    {
        store.write(keySeedTargetName, text);
    }
    catch (const platform::CredentialStore::Unavailable&)
    {
        // Without a stored record the next start would create a different seed, so this one is
        // discarded.
        wipe(text);
        wipe(seed);
        credentialFailed();
    }
    wipe(text);
    return seed;
}
} // namespace vadezi
