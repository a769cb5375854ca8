#pragma once

#include "base/Bytes.h"

#include <juce_core/juce_core.h>

#include <array>
#include <exception>
#include <map>
#include <memory>
#include <optional>

namespace vadezi
{
// The installation's Ed25519 identity and the user's trust decisions about other signers.
//
// A signed state (the envelope) is the signer's 32-byte public key, the 64-byte signature over
// the payload, then the payload. verify() checks the signature before anything else, so a
// damaged envelope is always reported as such and never as untrusted.
class StateIntegrity
{
public:
    static constexpr std::size_t seedSize = 32;
    static constexpr std::size_t publicKeySize = 32;
    static constexpr std::size_t signatureSize = 64;
    static constexpr std::size_t envelopeHeaderSize = publicKeySize + signatureSize;

    using PublicKey = std::array<std::uint8_t, publicKeySize>;

    struct SignatureVerificationFailed : std::exception
    {
        const char* what() const noexcept override;
    };

    struct PublicKeyNotTrusted : std::exception
    {
        PublicKeyNotTrusted(Bytes key, bool isDenylisted)
            : publicKey(std::move(key)), denylisted(isDenylisted)
        {
        }
        const char* what() const noexcept override;

        Bytes publicKey;
        bool denylisted;
    };

    explicit StateIntegrity(std::span<const std::uint8_t> seed);
    ~StateIntegrity();

    StateIntegrity(const StateIntegrity&) = delete;
    StateIntegrity& operator=(const StateIntegrity&) = delete;

    Bytes sign(std::span<const std::uint8_t> payload) const;
    Bytes verify(std::span<const std::uint8_t> envelope) const;

    std::optional<bool> getTrust(std::span<const std::uint8_t> publicKey) const;
    // Records a decision only for a key that has none yet; an empty flag forgets the key.
    void setTrust(std::span<const std::uint8_t> publicKey, std::optional<bool> trusted);
    void clearTrust() { trust.clear(); }

    const PublicKey& getPublicKey() const { return publicKey; }

    std::unique_ptr<juce::XmlElement> toXml() const;
    // Replaces the whole trust store, or leaves it unchanged when the element has any error.
    void loadXml(const juce::XmlElement& element);

private:
    static PublicKey keyFrom(std::span<const std::uint8_t> bytes);

    std::array<std::uint8_t, 64> privateKey{};
    PublicKey publicKey{};
    std::map<PublicKey, bool> trust;
};

// 32 bytes from the system's cryptographic random source; throws when there is none.
Bytes createSeed();
} // namespace vadezi
