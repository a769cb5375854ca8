#include "protocol/ChannelMessages.h"

namespace vadezi::channel
{
juce::MemoryBlock toPayload(const juce::XmlElement& message)
{
    const auto text = message.toString();
    return juce::MemoryBlock(text.toRawUTF8(), text.getNumBytesAsUTF8());
}

std::unique_ptr<juce::XmlElement> fromPayload(const juce::MemoryBlock& payload)
{
    return juce::parseXML(payload.toString());
}

juce::XmlElement makeWorkerStartup(const WorkerStartup& startup)
{
    juce::XmlElement message(tags::workerStartup);
    message.setAttribute("bufferSize", startup.bufferSize);
    message.setAttribute("sampleRate", startup.sampleRate);
    message.setAttribute("bearerToken", juce::String(startup.bearerToken));
    message.setAttribute("vadeziKeySeed", juce::String(toBase64(startup.keySeed)));
    message.setAttribute("architecture", juce::String(startup.architecture));
    return message;
}

WorkerStartup readWorkerStartup(const juce::XmlElement& message)
{
    WorkerStartup startup;
    startup.bufferSize = message.getIntAttribute("bufferSize");
    startup.sampleRate = message.getIntAttribute("sampleRate");
    startup.bearerToken = message.getStringAttribute("bearerToken").toStdString();
    startup.keySeed = fromBase64Lenient(message.getStringAttribute("vadeziKeySeed").toStdString());
    startup.architecture = message.getStringAttribute("architecture").toStdString();
    return startup;
}

juce::XmlElement makeFlagMessage(const char* tag, const char* attribute, bool value)
{
    juce::XmlElement message(tag);
    message.setAttribute(attribute, value);
    return message;
}

juce::XmlElement makeWorkerStarted(int port)
{
    juce::XmlElement message(tags::workerStarted);
    message.setAttribute("port", port);
    return message;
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
    message.addChildElement(new juce::XmlElement(trustStore));
    return message;
}
} // namespace vadezi::channel
