/*
 * Checks signing and verifying of state envelopes, and the trust decisions that verification
 * consults for keys other than its own. An envelope is a 32 byte public key, a 64 byte signature
 * and then the payload, and the tests cut and patch it at those offsets. Fixed seeds make the key
 * pairs repeatable, so a test can build the same signer twice. Verifying either returns the
 * payload or throws, with one exception type for broken envelopes and another for intact ones from
 * a key that is not trusted.
 */
#include "integrity/StateIntegrity.h"

#include <gtest/gtest.h>

#include <functional>

namespace vadezi
{
namespace
{
// Takes two digits at a time, so "af82" becomes the bytes 0xAF and 0x82. A last digit without a
// partner is dropped.
Bytes fromHex(std::string_view hex)
{
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(std::uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// The same fill gives the same key pair, and different fills give different signers.
Bytes seedOf(std::uint8_t fill)
{
    return Bytes(StateIntegrity::seedSize, fill);
}

Bytes bytesOf(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// All four fields are hexadecimal text, the message too: "72" is the single byte 0x72, not two
// characters.
struct RfcVector
{
    const char* seed;
    const char* publicKey;
    const char* message;
    const char* signature;
};

// RFC 8032, section 7.1, TEST 1 to TEST 3.
const RfcVector rfcVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(StateIntegrity, ReproducesRfc8032Vectors)
{
    for (const auto& vector : rfcVectors)
    {
        const StateIntegrity integrity(fromHex(vector.seed));
        const auto message = fromHex(vector.message);
        const auto envelope = integrity.sign(message);

        const auto expectedKey = fromHex(vector.publicKey);
        EXPECT_EQ(Bytes(integrity.getPublicKey().begin(), integrity.getPublicKey().end()),
                  expectedKey);
        // Offsets 0 to 31 hold the key, 32 to 95 the signature, and the message follows unchanged
        // from 96.
        EXPECT_EQ(Bytes(envelope.begin(), envelope.begin() + 32), expectedKey);
        EXPECT_EQ(Bytes(envelope.begin() + 32, envelope.begin() + 96), fromHex(vector.signature));
        EXPECT_EQ(Bytes(envelope.begin() + 96, envelope.end()), message);
    }
}

// The first value means that verify returns the payload, the second that it throws
// SignatureVerificationFailed. The last two share PublicKeyNotTrusted and differ only in its
// denylisted flag.
enum class Outcome
{
    payload,
    malformed,
    unknownSigner,
    denylistedSigner
};

// One row of the table below. prepare runs first and may record trust decisions in own; envelope
// then builds the bytes that own has to verify.
struct EnvelopeCase
{
    const char* name;
    std::function<Bytes(const StateIntegrity& own, const StateIntegrity& foreign)> envelope;
    std::function<void(StateIntegrity& own, const StateIntegrity& foreign)> prepare;
    Outcome expected;
    // Compared only when the expected outcome is payload; the other rows leave it empty.
    Bytes expectedPayload;
};

// Works on its own copy and flips the lowest bit of one byte. An offset past the end throws
// instead of writing outside the envelope.
Bytes flipped(Bytes bytes, std::size_t at)
{
    bytes.at(at) ^= 0x01;
    return bytes;
}

TEST(StateIntegrity, VerifiesEnvelopes)
{
    const auto payload = bytesOf("plug-in state");
    const auto none = [](StateIntegrity&, const StateIntegrity&) {};
    const auto foreignKey = [](const StateIntegrity& foreign) {
        return Bytes(foreign.getPublicKey().begin(), foreign.getPublicKey().end());
    };

    const EnvelopeCase cases[] = {
        {"empty payload",
         [](auto& own, auto&) { return own.sign({}); },
         none,
         Outcome::payload,
         {}},
        {"own payload", [&](auto& own, auto&) { return own.sign(payload); }, none, Outcome::payload,
         payload},
        {"95 bytes",
         [](auto& own, auto&) {
             // An empty payload gives exactly 32 + 64 = 96 bytes, so removing one leaves too few
             // for a key and a signature.
             auto envelope = own.sign({});
             envelope.pop_back();
             return envelope;
         },
         none,
         Outcome::malformed,
         {}},
        {"flipped payload byte",
         [&](auto& own, auto&) { return flipped(own.sign(payload), 100); },
         none,
         Outcome::malformed,
         {}},
        {"flipped signature byte",
         [&](auto& own, auto&) { return flipped(own.sign(payload), 40); },
         none,
         Outcome::malformed,
         {}},
        {"top bits of last signature byte",
         [&](auto& own, auto&) {
             auto envelope = own.sign(payload);
             // Byte 95 is the last of the signature. Its second half is a little-endian number
             // below the Ed25519 group order, so the top three bits are zero in a valid signature,
             // and setting them must not pass as another spelling of the same one.
             envelope[95] |= 0xE0;
             return envelope;
         },
         none,
         Outcome::malformed,
         {}},
        {"public key replaced by a trusted one",
         [&](auto& own, auto& foreign) {
             auto envelope = own.sign(payload);
             // prepare has marked the foreign key as trusted, so the trust check would let this
             // envelope through. Only the signature, made with own's key, can give the swap away.
             std::copy(foreign.getPublicKey().begin(), foreign.getPublicKey().end(),
                       envelope.begin());
             return envelope;
         },
         [&](auto& own, auto& foreign) { own.setTrust(foreignKey(foreign), true); },
         Outcome::malformed,
         {}},
        {"same seed, second object",
         [&](auto&, auto&) { return StateIntegrity(seedOf(1)).sign(payload); }, none,
         Outcome::payload, payload},
        {"own key even when denylisted", [&](auto& own, auto&) { return own.sign(payload); },
         [](auto& own, auto&) {
             // Denies own's key in its own store. The payload must still come back, which shows
             // that the object's own key is accepted whatever the store says about it.
             own.setTrust(Bytes(own.getPublicKey().begin(), own.getPublicKey().end()), false);
         },
         Outcome::payload, payload},
        {"unknown foreign key",
         [&](auto&, auto& foreign) { return foreign.sign(payload); },
         none,
         Outcome::unknownSigner,
         {}},
        {"denylisted foreign key",
         [&](auto&, auto& foreign) { return foreign.sign(payload); },
         [&](auto& own, auto& foreign) { own.setTrust(foreignKey(foreign), false); },
         Outcome::denylistedSigner,
         {}},
        {"trusted foreign key", [&](auto&, auto& foreign) { return foreign.sign(payload); },
         [&](auto& own, auto& foreign) { own.setTrust(foreignKey(foreign), true); },
         Outcome::payload, payload},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Both objects are made anew for each row, so a decision recorded by one prepare cannot
        // reach the next. Seed 1 is also what the "same seed, second object" row signs with.
        StateIntegrity own(seedOf(1));
        const StateIntegrity foreign(seedOf(2));
        c.prepare(own, foreign);
        const auto envelope = c.envelope(own, foreign);

        switch (c.expected)
        {
        case Outcome::payload:
            EXPECT_EQ(own.verify(envelope), c.expectedPayload);
            break;
        case Outcome::malformed:
            EXPECT_THROW(own.verify(envelope), StateIntegrity::SignatureVerificationFailed);
            break;
        case Outcome::unknownSigner:
        case Outcome::denylistedSigner:
            // Caught by hand because the exception's contents matter: the signer's key, which a
            // caller needs to ask about it, and whether that key was refused before or is merely
            // unknown.
            try
            {
                own.verify(envelope);
                ADD_FAILURE() << "verified";
            }
            catch (const StateIntegrity::PublicKeyNotTrusted& e)
            {
                EXPECT_EQ(e.publicKey, foreignKey(foreign));
                EXPECT_EQ(e.denylisted, c.expected == Outcome::denylistedSigner);
                EXPECT_STREQ(e.what(), "StateIntegrity: Signature verification failed");
            }
            break;
        }
    }
}

TEST(StateIntegrity, RejectsSeedsAndKeysOfWrongLength)
{
    // The accepted length is 32, so these are nothing at all and one byte to either side.
    for (const std::size_t size : {0u, 31u, 33u})
    {
        try
        {
            StateIntegrity integrity(Bytes(size, 7));
            ADD_FAILURE() << size << " byte seed accepted";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "Wrong seed size");
        }
    }

    StateIntegrity integrity(seedOf(1));
    // Looking up a key of the wrong length throws as well, so it cannot be mistaken for a key
    // without a decision.
    for (const auto& key : {Bytes(31, 1), Bytes(33, 1)})
    {
        try
        {
            integrity.setTrust(key, true);
            ADD_FAILURE() << "setTrust accepted a " << key.size() << " byte key";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "Key has wrong length");
        }
        EXPECT_THROW(integrity.getTrust(key), std::runtime_error);
    }
}

TEST(StateIntegrity, SetTrustKeepsTheFirstDecisionAndForgetsOnEmpty)
{
    StateIntegrity integrity(seedOf(1));
    const Bytes key(32, 9);
    EXPECT_EQ(integrity.getTrust(key), std::nullopt);
    integrity.setTrust(key, false);
    // A decision already stored wins over a later one, so this call changes nothing. To change a
    // decision it must first be cleared with nullopt.
    integrity.setTrust(key, true);
    // An empty optional does not compare equal to false, so this also proves that a decision is
    // stored.
    EXPECT_EQ(integrity.getTrust(key), false);
    integrity.setTrust(key, std::nullopt);
    EXPECT_EQ(integrity.getTrust(key), std::nullopt);
}

TEST(StateIntegrity, CreatesDistinctRandomSeeds)
{
    const auto first = createSeed();
    EXPECT_EQ(first.size(), 32u);
    // Two random 32 byte seeds are equal with a chance of 1 in 2^256, so a match means that the
    // source is not random.
    EXPECT_NE(first, createSeed());
}
} // namespace
} // namespace vadezi
