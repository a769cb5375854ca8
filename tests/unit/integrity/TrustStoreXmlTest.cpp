/*
 * Checks how trust decisions are written to XML and read back, and the Base64 text that carries
 * the keys. Loading replaces the store only if the whole document is well formed; any bad entry
 * throws and leaves the earlier decisions standing. The Base64 decoder is lenient, so the loader
 * relies on the decoded length to recognise a bad key.
 */
#include "integrity/StateIntegrity.h"

#include <gtest/gtest.h>

namespace vadezi
{
namespace
{
// Callers dereference the result at once, so the text must be well-formed XML even where the trust
// store in it is meant to be wrong.
std::unique_ptr<juce::XmlElement> parse(const char* text)
{
    auto xml = juce::parseXML(juce::String(text));
    EXPECT_NE(xml, nullptr) << text;
    return xml;
}

const std::string keyA = toBase64(Bytes(32, 0x01));
// 0xF0 is negative as a signed char. Comparing keys as signed bytes would put this one before
// 0x01, so the pair tells the two orders apart.
const std::string keyB = toBase64(Bytes(32, 0xF0));

TEST(TrustStoreXml, WritesEntriesInUnsignedKeyOrderAndReadsThemBack)
{
    StateIntegrity store(Bytes(32, 1));
    EXPECT_EQ(store.toXml()->toString(juce::XmlElement::TextFormat().singleLine().withoutHeader()),
              "<TrustStore/>");

    // Added in the reverse of the expected order, so output in order of insertion would fail.
    store.setTrust(Bytes(32, 0xF0), false);
    store.setTrust(Bytes(32, 0x01), true);
    const auto xml = store.toXml()
                         ->toString(juce::XmlElement::TextFormat().singleLine().withoutHeader())
                         .toStdString();
    EXPECT_EQ(xml, "<TrustStore><PublicKey value=\"" + keyA +
                       "\" trust=\"1\"/><PublicKey value=\"" + keyB +
                       "\" trust=\"0\"/></TrustStore>");

    // Another seed, hence another key pair: the stored decisions do not depend on whose store they
    // came from.
    StateIntegrity copy(Bytes(32, 2));
    copy.loadXml(*store.toXml());
    EXPECT_EQ(copy.getTrust(Bytes(32, 0x01)), true);
    EXPECT_EQ(copy.getTrust(Bytes(32, 0xF0)), false);
}

TEST(TrustStoreXml, ReadsTrustFlagsAndKeepsTheFirstOccurrence)
{
    struct Case
    {
        const char* trustAttribute;
        bool expected;
    };
    // Leading blanks and letter case do not matter. A missing attribute counts as no, so an
    // incomplete entry never grants trust.
    const Case cases[] = {{" trust=\"1\"", true},    {" trust=\"  yes\"", true},
                          {" trust=\"True\"", true}, {" trust=\"Y\"", true},
                          {" trust=\"0\"", false},   {" trust=\"no\"", false},
                          {" trust=\"\"", false},    {"", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.trustAttribute);
        StateIntegrity store(Bytes(32, 1));
        store.loadXml(*parse(
            ("<TrustStore><PublicKey value=\"" + keyA + "\"" + c.trustAttribute + "/></TrustStore>")
                .c_str()));
        EXPECT_EQ(store.getTrust(Bytes(32, 0x01)), c.expected);
    }

    StateIntegrity store(Bytes(32, 1));
    store.loadXml(
        *parse(("<TrustStore><PublicKey value=\"" + keyA + "\" trust=\"0\"/><PublicKey value=\"" +
                keyA + "\" trust=\"1\"/></TrustStore>")
                   .c_str()));
    // The first entry said 0 and the later 1 is ignored, the same rule that setTrust follows.
    EXPECT_EQ(store.getTrust(Bytes(32, 0x01)), false);
}

TEST(TrustStoreXml, RejectsMalformedStoresAndKeepsThePreviousOne)
{
    struct Case
    {
        std::string xml;
        const char* error;
    };
    // The second row has a valid entry for keyB ahead of the bad one. A loader that stored entries
    // while reading would leave keyB trusted, which the last check of the loop would catch.
    const Case cases[] = {
        {"<Trust/>", "Malformed trust store"},
        {"<TrustStore><PublicKey value=\"" + keyB + "\" trust=\"1\"/><Key/></TrustStore>",
         "Malformed entry in trust store"},
        {"<TrustStore><PublicKey value=\"" + toBase64(Bytes(31, 1)) + "\"/></TrustStore>",
         "Trust store public key has wrong length"},
        {"<TrustStore><PublicKey trust=\"1\"/></TrustStore>",
         "Trust store public key has wrong length"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.xml);
        StateIntegrity store(Bytes(32, 1));
        store.setTrust(Bytes(32, 0x01), true);
        try
        {
            store.loadXml(*parse(c.xml.c_str()));
            ADD_FAILURE() << "loaded";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_EQ(store.getTrust(Bytes(32, 0x01)), true);
        EXPECT_EQ(store.getTrust(Bytes(32, 0xF0)), std::nullopt);
    }
}

TEST(Base64, EncodesStandardAndDecodesLeniently)
{
    EXPECT_EQ(toBase64(Bytes{}), "");
    EXPECT_EQ(toBase64(Bytes{'f'}), "Zg==");
    EXPECT_EQ(toBase64(Bytes{'f', 'o'}), "Zm8=");
    EXPECT_EQ(toBase64(Bytes{'f', 'o', 'o'}), "Zm9v");
    // The bits split into 62, 63 and 60, which are '+', '/' and '8'. This pins the standard
    // alphabet, as the URL variant uses '-' and '_' for the first two.
    EXPECT_EQ(toBase64(Bytes{0xFB, 0xFF}), "+/8=");

    const Bytes seed(32, 0xAB);
    const auto text = toBase64(seed);
    // 32 bytes are ten groups of three and two bytes over, so 11 groups of four characters, the
    // last one ending in a single '='.
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(fromBase64Lenient(text), seed);
    EXPECT_EQ(fromBase64Lenient(text + "!!junk"), seed);
    // The 43 characters before the padding carry 258 bits, enough for all 32 bytes. Decoding stops
    // at the line break, so the "AAAA" after it adds nothing.
    EXPECT_EQ(fromBase64Lenient(text.substr(0, 43) + "\n" + "AAAA"), seed);
    EXPECT_EQ(fromBase64Lenient("Zm9v Zm9v"), (Bytes{'f', 'o', 'o'}));
    // Two characters hold 12 bits: one whole byte, and four bits that are discarded.
    EXPECT_EQ(fromBase64Lenient("Zm"), (Bytes{'f'}));
    EXPECT_EQ(fromBase64Lenient("*"), Bytes{});
}
} // namespace
} // namespace vadezi
