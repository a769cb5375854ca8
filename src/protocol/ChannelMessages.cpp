/*
 * Builds and reads the XML elements of the channel and converts them to and from bytes. Where a
 * message has both a make and a read function here, the two must use the same attribute names.
 * Temporary texts that may hold the key seed are overwritten after use, but a start-up element
 * keeps its seed until wipeWorkerStartup is called on it.
 */
#include "protocol/ChannelMessages.h"

namespace vadezi::channel
{
namespace
{
constexpr const char* keySeedAttribute = "vadeziKeySeed";

// Overwrites a String's characters where they are stored, so that every String sharing that
// storage reads zeros too.
void wipeText(const juce::String& text)
{
    // The cast allows writing in place; a String operation that modifies its text could first move
    // to new storage and leave the shared characters readable.
    auto* characters = const_cast<char*>(text.toRawUTF8());
    wipe(std::span(reinterpret_cast<std::uint8_t*>(characters), text.getNumBytesAsUTF8()));
}
} // namespace

juce::MemoryBlock toPayload(const juce::XmlElement& message)
{
    const auto text = message.toString();
    juce::MemoryBlock payload(text.toRawUTF8(), text.getNumBytesAsUTF8());
    // The payload has its own copy by now, seed included, and that copy stays.
    wipeText(text);
    return payload;
}

std::unique_ptr<juce::XmlElement> fromPayload(const juce::MemoryBlock& payload)
{
    const auto text = payload.toString();
    // Must come before the wipe, which zeroes the characters being parsed; the element keeps its
    // own copies.
    auto message = juce::parseXML(text);
    wipeText(text);
    return message;
}

juce::XmlElement makeWorkerStartup(const WorkerStartup& startup)
{
    juce::XmlElement message(tags::workerStartup);
    message.setAttribute("bufferSize", startup.bufferSize);
    message.setAttribute("sampleRate", startup.sampleRate);
    message.setAttribute("bearerToken", juce::String(startup.bearerToken));
    auto seed = toBase64(startup.keySeed);
    message.setAttribute(keySeedAttribute, juce::String(seed));
    wipe(seed);
    message.setAttribute("architecture", juce::String(startup.architecture));
    return message;
}

WorkerStartup readWorkerStartup(const juce::XmlElement& message)
{
    WorkerStartup startup;
    startup.bufferSize = message.getIntAttribute("bufferSize");
    startup.sampleRate = message.getIntAttribute("sampleRate");
    startup.bearerToken = message.getStringAttribute("bearerToken").toStdString();
    auto seed = message.getStringAttribute(keySeedAttribute).toStdString();
    startup.keySeed = fromBase64Lenient(seed);
    wipe(seed);
    startup.architecture = message.getStringAttribute("architecture").toStdString();
    return startup;
}

void wipeWorkerStartup(juce::XmlElement& message)
{
    wipeText(message.getStringAttribute(keySeedAttribute));
}

juce::XmlElement makeFlagMessage(const char* tag, const char* attribute, bool value)
{
    juce::XmlElement message(tag);
    // The bool is stored as an int, so true is written as "1" and false as "0".
    message.setAttribute(attribute, value);
    return message;
}

juce::XmlElement makeWorkerStarted(int port)
{
    juce::XmlElement message(tags::workerStarted);
    message.setAttribute("port", port);
    return message;
}

juce::XmlElement makeGroupJoin(const GroupJoin& join)
{
    juce::XmlElement message(tags::groupJoin);
    message.setAttribute("slot", join.slot);
    message.setAttribute("memory", juce::String(join.memory));
    // Sent as text because setAttribute takes int or double but no 64-bit integer; an int would
    // cut offsets above 2147483647.
    message.setAttribute("offset", juce::String(static_cast<juce::int64>(join.offset)));
    message.setAttribute("wake", juce::String(join.wake));
    message.setAttribute("done", juce::String(join.done));
    return message;
}

GroupJoin readGroupJoin(const juce::XmlElement& message)
{
    GroupJoin join;
    join.slot = message.getIntAttribute("slot");
    join.memory = message.getStringAttribute("memory").toStdString();
    const auto offset = message.getStringAttribute("offset").getLargeIntValue();
    // A negative offset becomes 0: "-8" cast straight to size_t would be a huge number, while
    // "4096" passes unchanged.
    join.offset = offset > 0 ? static_cast<std::size_t>(offset) : 0;
    join.wake = message.getStringAttribute("wake").toStdString();
    join.done = message.getStringAttribute("done").toStdString();
    return join;
}

juce::XmlElement makeTrustQuery(std::span<const std::uint8_t> publicKey)
{
    juce::XmlElement message(tags::trustQuery);
    message.setAttribute("publicKey", juce::String(toBase64(publicKey)));
    return message;
}

juce::XmlElement makeTrustResolution(const juce::XmlElement& trustStore)
{
    juce::XmlElement message(tags::trustResolution);
    // The new element owns its children and deletes them, so it gets a copy and the caller keeps
    // trustStore.
    message.addChildElement(new juce::XmlElement(trustStore));
    return message;
}
} // namespace vadezi::channel
