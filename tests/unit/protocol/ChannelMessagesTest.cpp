/*
 * Checks the channel's XML messages as text and on a round trip. textOf turns a message into its
 * payload and back into a string, which the tests search or compare exactly, line ends included.
 * fromPayload and readWorkerStartup take the way back. The last test wipes the key seed and looks
 * at a string that shares its characters.
 */
#include "protocol/ChannelMessages.h"

#include <gtest/gtest.h>

namespace vadezi::channel
{
namespace
{
std::string textOf(const juce::XmlElement& message)
{
    return toPayload(message).toString().toStdString();
}

constexpr const char* header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n";

TEST(ChannelMessages, HaveTheirTagsAndAttributesInOrder)
{
    const Bytes seed(32, 0xFF);
    const std::string token(64, 'a');
    const auto startup = makeWorkerStartup({512, 48000, token, seed, "native"});
    const auto text = textOf(startup);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(text.rfind(header, 0), 0u) << text;
    EXPECT_NE(text.find("<WorkerSubprocess bufferSize=\"512\" sampleRate=\"48000\""),
              std::string::npos)
        << text;
    // A missing seed would give npos, the largest position, and pass here, so the next line looks
    // for it by itself.
    EXPECT_LT(text.find("bearerToken=\"" + token + "\""), text.find("vadeziKeySeed="));
    EXPECT_NE(text.find("vadeziKeySeed=\"" + toBase64(seed) + "\""), std::string::npos);
    // Base64 writes 4 characters for each started group of 3 bytes: 32 bytes are 11 groups, so 44.
    EXPECT_EQ(toBase64(seed).size(), 44u);
    EXPECT_NE(text.find("architecture=\"native\"/>"), std::string::npos);

    const std::pair<juce::XmlElement, std::string> messages[] = {
        {makeFlagMessage(tags::keyboardEnabled, "value", true), "<KeyboardEnabled value=\"1\"/>"},
        {makeFlagMessage(tags::shouldStayOnTop, "value", false), "<ShouldStayOnTop value=\"0\"/>"},
        {makeFlagMessage(tags::foregroundChanged, "foreground", true),
         "<WorkerSubprocessForegroundChanged foreground=\"1\"/>"},
        {makeFlagMessage(tags::workerKeyboardEnabled, "value", false),
         "<WorkerKeyboardEnabled value=\"0\"/>"},
        {makeWorkerStarted(9021), "<WorkerSubprocessStarted port=\"9021\"/>"},
        {makeTrustQuery(Bytes(32, 0)),
         "<WorkerSubprocessTrustQuery publicKey=\"" + toBase64(Bytes(32, 0)) + "\"/>"},
        {makeTrustResolution(juce::XmlElement("TrustStore")),
         "<TrustResolution>\r\n  <TrustStore/>\r\n</TrustResolution>"},
        {juce::XmlElement(tags::keyboardActivity), "<KeyboardActivity/>"},
    };
    for (const auto& [message, expected] : messages)
        EXPECT_EQ(textOf(message), header + expected + "\r\n");
}

TEST(ChannelMessages, ReadsStartupArgumentsLeniently)
{
    const Bytes seed(32, 7);
    const auto startup = makeWorkerStartup({128, 44100, "token", seed, "native"});
    const auto parsed = fromPayload(toPayload(startup));
    ASSERT_NE(parsed, nullptr);
    const auto read = readWorkerStartup(*parsed);
    EXPECT_EQ(read.bufferSize, 128);
    EXPECT_EQ(read.sampleRate, 44100);
    EXPECT_EQ(read.bearerToken, "token");
    EXPECT_EQ(read.keySeed, seed);
    EXPECT_EQ(read.architecture, "native");

    // An element without attributes is read without an error, as 0 and empty values.
    const auto sparse = readWorkerStartup(juce::XmlElement("WorkerSubprocess"));
    EXPECT_EQ(sparse.bufferSize, 0);
    EXPECT_TRUE(sparse.bearerToken.empty());
    EXPECT_TRUE(sparse.keySeed.empty());

    EXPECT_EQ(fromPayload(juce::MemoryBlock("not xml", 7)), nullptr);
}
TEST(ChannelMessages, TheKeySeedsTextIsWipedInEveryCopyThatSharesIt)
{
    auto message = makeWorkerStartup({512, 48000, std::string(64, 'a'), Bytes(32, 0xFF), "native"});
    const auto payload = toPayload(message);
    const auto received = fromPayload(payload);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(readWorkerStartup(*received).keySeed, Bytes(32, 0xFF));

    // Copies of a juce::String share one buffer, so held sees the attribute's own characters. They
    // must be cleared in place; giving the attribute a new value would leave held readable.
    const auto held = message.getStringAttribute("vadeziKeySeed");
    ASSERT_EQ(held, juce::String(toBase64(Bytes(32, 0xFF))));
    wipeWorkerStartup(message);
    EXPECT_EQ(held.toRawUTF8()[0], 0);
    // The wipe leaves the other attributes alone.
    EXPECT_EQ(message.getStringAttribute("bearerToken"), juce::String(std::string(64, 'a')));
}
} // namespace
} // namespace vadezi::channel
