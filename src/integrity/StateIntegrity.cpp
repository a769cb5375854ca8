/*
 * Signs payloads with an Ed25519 key pair derived from a seed, and opens signed envelopes from
 * this key or from signers the user trusts. Each envelope carries its signer's key, so verify can
 * check the signature first and look up the trust map only for a foreign signer. setTrust and
 * loadXml fill that map, and toXml writes it in the form loadXml reads. The map has no lock, so it
 * must not be changed while another thread uses it.
 */
#include "integrity/StateIntegrity.h"

#include "platform/SecureRandom.h"

#include <sodium.h>

#include <stdexcept>

namespace vadezi
{
namespace
{
// Both exceptions give this text, so a caller must tell them apart by type.
constexpr const char* verificationFailedText = "StateIntegrity: Signature verification failed";

bool readsAsTrue(const juce::String& text)
{
    // Only the first character after leading blanks counts: "1", "true" and " Yes" are true, "0"
    // and "no" are false.
    const auto first = text.trimStart()[0];
    return first == '1' || first == 't' || first == 'T' || first == 'y' || first == 'Y';
}
} // namespace

const char* StateIntegrity::SignatureVerificationFailed::what() const noexcept
{
    return verificationFailedText;
}

const char* StateIntegrity::PublicKeyNotTrusted::what() const noexcept
{
    return verificationFailedText;
}

StateIntegrity::StateIntegrity(std::span<const std::uint8_t> seed)
{
    if (seed.size() != seedSize)
        throw std::runtime_error("Wrong seed size");
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0)
        throw std::runtime_error("Cryptography library unavailable");
    crypto_sign_seed_keypair(publicKey.data(), privateKey.data(), seed.data());
}

StateIntegrity::~StateIntegrity()
{
    wipe(privateKey);
}

Bytes StateIntegrity::sign(std::span<const std::uint8_t> payload) const
{
    // A 10-byte payload makes 106 bytes: the key at 0, the signature at 32 and the payload at 96.
    Bytes envelope(envelopeHeaderSize + payload.size());
    std::copy(publicKey.begin(), publicKey.end(), envelope.begin());
    crypto_sign_detached(envelope.data() + publicKeySize, nullptr, payload.data(), payload.size(),
                         privateKey.data());
    std::copy(payload.begin(), payload.end(), envelope.begin() + envelopeHeaderSize);
    return envelope;
}

Bytes StateIntegrity::verify(std::span<const std::uint8_t> envelope) const
{
    // The fixed-size views below are undefined on a shorter span. Exactly 96 bytes pass, as an
    // empty payload.
    if (envelope.size() < envelopeHeaderSize)
        throw SignatureVerificationFailed();

    const auto signer = envelope.first<publicKeySize>();
    const auto signature = envelope.subspan<publicKeySize, signatureSize>();
    const auto payload = envelope.subspan(envelopeHeaderSize);

    if (crypto_sign_verify_detached(signature.data(), payload.data(), payload.size(),
                                    signer.data()) != 0)
        throw SignatureVerificationFailed();

    const auto key = keyFrom(signer);
    // The own key skips the map, so a stored denial of it has no effect here. For others, a
    // missing entry throws with denylisted false and a stored denial with denylisted true.
    if (key != publicKey)
    {
        const auto found = trust.find(key);
        if (found == trust.end() || !found->second)
            throw PublicKeyNotTrusted(Bytes(signer.begin(), signer.end()), found != trust.end());
    }
    return Bytes(payload.begin(), payload.end());
}

std::optional<bool> StateIntegrity::getTrust(std::span<const std::uint8_t> key) const
{
    const auto found = trust.find(keyFrom(key));
    if (found == trust.end())
        return std::nullopt;
    return found->second;
}

void StateIntegrity::setTrust(std::span<const std::uint8_t> key, std::optional<bool> trusted)
{
    // emplace does not overwrite, so turning a denial into trust takes a call with nullopt first.
    if (trusted.has_value())
        trust.emplace(keyFrom(key), *trusted);
    else
        trust.erase(keyFrom(key));
}

StateIntegrity::PublicKey StateIntegrity::keyFrom(std::span<const std::uint8_t> bytes)
{
    // The copy below fills a fixed array, which longer input would overrun.
    if (bytes.size() != publicKeySize)
        throw std::runtime_error("Key has wrong length");
    PublicKey key;
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

std::unique_ptr<juce::XmlElement> StateIntegrity::toXml() const
{
    auto store = std::make_unique<juce::XmlElement>("TrustStore");
    for (const auto& [key, trusted] : trust)
    {
        auto* entry = store->createNewChildElement("PublicKey");
        entry->setAttribute("value", juce::String(toBase64(key)));
        entry->setAttribute("trust", trusted ? "1" : "0");
    }
    return store;
}

void StateIntegrity::loadXml(const juce::XmlElement& element)
{
    if (element.getTagName() != "TrustStore")
        throw std::runtime_error("Malformed trust store");

    std::map<PublicKey, bool> loaded;
    for (const auto* entry : element.getChildIterator())
    {
        if (entry->getTagName() != "PublicKey")
            throw std::runtime_error("Malformed entry in trust store");
        const auto key = fromBase64Lenient(entry->getStringAttribute("value").toStdString());
        if (key.size() != publicKeySize)
            throw std::runtime_error("Trust store public key has wrong length");
        // When a key appears twice, the first entry wins.
        loaded.emplace(keyFrom(key), readsAsTrue(entry->getStringAttribute("trust")));
    }
    trust = std::move(loaded);
}

Bytes createSeed()
{
    Bytes seed(StateIntegrity::seedSize);
    // The constructor accepts any 32 bytes, so a seed that was not properly filled must not be
    // returned.
    if (!platform::fillSecureRandom(seed.data(), seed.size()))
        throw std::runtime_error("Failed to generate key seed");
    return seed;
}
} // namespace vadezi
