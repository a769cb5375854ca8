/*
 * Checks how loadOrCreateKeySeed creates, stores, rereads and refuses a seed, using an in-memory
 * store whose reads and writes can be made to fail. The tests prepare a MemoryCredentialStore,
 * call the function, and then look at its result or at the records left behind, so an unwanted
 * overwrite shows up as well as a wrong return value.
 */
#include "app/KeySeedCredential.h"

#include "integrity/StateIntegrity.h"

#include <gtest/gtest.h>

#include <map>

namespace vadezi
{
namespace
{
// Stands in for the keyring where a unit test must make it fail on demand; the real keyring
// is exercised by the process-level tests.
struct MemoryCredentialStore : platform::CredentialStore
{
    std::optional<std::string> read(std::string_view target) override
    {
        if (readFails)
            throw Unavailable("locked");
        const auto found = records.find(std::string(target));
        // An absent record is an empty optional while a failing store throws, so the caller can
        // tell a first run from a locked store.
        if (found == records.end())
            return std::nullopt;
        return found->second;
    }

    void write(std::string_view target, std::string_view secret) override
    {
        if (writeFails)
            throw Unavailable("refused");
        records[std::string(target)] = std::string(secret);
    }

    std::map<std::string, std::string> records;
    bool readFails = false;
    bool writeFails = false;
};

void expectCredentialError(MemoryCredentialStore& store)
{
    try
    {
        loadOrCreateKeySeed(store);
        ADD_FAILURE() << "no error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "could not read or write credential");
    }
}

TEST(KeySeedCredential, CreatesStoresAndReadsBackTheSeed)
{
    MemoryCredentialStore store;
    const auto created = loadOrCreateKeySeed(store);
    ASSERT_EQ(created.size(), 32u);
    const auto& text = store.records.at("Nimbrel/VadeziKeySeed");
    // 32 bytes are ten groups of three plus two bytes over: 10 * 4 + 4 = 44 Base64 characters, of
    // which just the last is padding.
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(text.back(), '=');
    EXPECT_NE(text[42], '=');
    EXPECT_EQ(loadOrCreateKeySeed(store), created);
    EXPECT_EQ(store.records.at("Nimbrel/VadeziKeySeed"), text);
}

TEST(KeySeedCredential, HandsOnWhatTheRecordDecodesTo)
{
    MemoryCredentialStore store;
    store.records["Nimbrel/VadeziKeySeed"] = toBase64(Bytes(16, 5));
    const auto seed = loadOrCreateKeySeed(store);
    // The short seed is handed on as it is; its length is refused later, by StateIntegrity.
    EXPECT_EQ(seed.size(), 16u);
    EXPECT_THROW(StateIntegrity{seed}, std::runtime_error);
}

TEST(KeySeedCredential, NeverReplacesARecordThatCannotBeRead)
{
    MemoryCredentialStore store;
    store.records["Nimbrel/VadeziKeySeed"] = "kept";
    store.readFails = true;
    expectCredentialError(store);
    EXPECT_EQ(store.records.at("Nimbrel/VadeziKeySeed"), "kept");

    MemoryCredentialStore refusing;
    // Reading still works and finds nothing, so the call gets as far as storing a new seed and
    // fails there.
    refusing.writeFails = true;
    expectCredentialError(refusing);
    EXPECT_TRUE(refusing.records.empty());
}
} // namespace
} // namespace vadezi
