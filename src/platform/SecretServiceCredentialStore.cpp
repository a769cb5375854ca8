#include "platform/SecretServiceCredentialStore.h"

#include <libsecret/secret.h>

#include <cstring>

namespace vadezi::platform
{
namespace
{
const SecretSchema* credentialSchema()
{
    static const SecretSchema schema = {
        "org.nimbrel.Vadezi.Credential",
        // Records are found by their target alone, also when another tool stored them.
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &schema;
}

[[noreturn]] void fail(GError* error, const char* what)
{
    std::string text = what;
    if (error != nullptr)
    {
        text += ": ";
        text += error->message;
        g_error_free(error);
    }
    throw CredentialStore::Unavailable(text);
}
} // namespace

std::optional<std::string> SecretServiceCredentialStore::read(std::string_view targetName)
{
    const std::string target(targetName);
    GError* error = nullptr;
    // Search rather than look up: a lookup reports a record in a locked keyring as absent,
    // and an absent record is the only case in which the caller may replace it.
    GList* found = secret_password_search_sync(
        credentialSchema(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error, "target", target.c_str(), nullptr);
    if (error != nullptr)
        fail(error, "Secret Service search failed");
    if (found == nullptr)
        return std::nullopt;

    SecretValue* value =
        secret_retrievable_retrieve_secret_sync(SECRET_RETRIEVABLE(found->data), nullptr, &error);
    g_list_free_full(found, g_object_unref);
    if (value == nullptr)
        fail(error, "Secret Service record is locked");

    gsize length = 0;
    const gchar* secret = secret_value_get(value, &length);
    std::string result(secret, length);
    secret_value_unref(value); // libsecret keeps secrets in non-pageable memory and wipes them

    return result;
}

void SecretServiceCredentialStore::write(std::string_view targetName, std::string_view secret)
{
    const std::string target(targetName);
    std::string password(secret);
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(
        credentialSchema(), SECRET_COLLECTION_DEFAULT, target.c_str(), password.c_str(), nullptr,
        &error, "target", target.c_str(), nullptr);
    explicit_bzero(password.data(), password.size());
    if (!stored || error != nullptr)
        fail(error, "Secret Service store failed");
}

std::unique_ptr<CredentialStore> createDesktopCredentialStore()
{
    return std::make_unique<SecretServiceCredentialStore>();
}
} // namespace vadezi::platform
