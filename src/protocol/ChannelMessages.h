#pragma once

#include "base/Bytes.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <string>

// Messages between the host and a worker over their child-process channel: one XML element
// each, the tag naming the message and the attributes carrying its fields, sent as the
// element's UTF-8 text.
namespace vadezi::channel
{
namespace tags
{
// Host to worker.
inline constexpr const char* workerStartup = "WorkerSubprocess";
inline constexpr const char* keyboardEnabled = "KeyboardEnabled";
inline constexpr const char* shouldStayOnTop = "ShouldStayOnTop";
inline constexpr const char* trustResolution = "TrustResolution";
inline constexpr const char* keyboardActivity = "KeyboardActivity";
// Serve a group's slot (see GroupJoin); leave the group again.
inline constexpr const char* groupJoin = "WorkerGroupJoin";
inline constexpr const char* groupLeave = "WorkerGroupLeave";
// Worker to host.
inline constexpr const char* workerStarted = "WorkerSubprocessStarted";
inline constexpr const char* foregroundChanged = "WorkerSubprocessForegroundChanged";
inline constexpr const char* trustQuery = "WorkerSubprocessTrustQuery";
inline constexpr const char* workerKeyboardEnabled = "WorkerKeyboardEnabled";
// The plug-in asked for (attribute "identifier"), said before it loads.
inline constexpr const char* workerPlugin = "WorkerSubprocessPlugin";
// Why the worker ends (attribute "reason", and "signal" for a crash), its last message.
inline constexpr const char* workerEnding = "WorkerSubprocessEnding";
} // namespace tags

// The text made for a payload, and read from one, is wiped once copied: the start-up message
// carries the key seed.
juce::MemoryBlock toPayload(const juce::XmlElement& message);
// Nothing when the payload is not an XML element.
std::unique_ptr<juce::XmlElement> fromPayload(const juce::MemoryBlock& payload);

struct WorkerStartup
{
    int bufferSize = 0;
    int sampleRate = 0;
    std::string bearerToken;
    Bytes keySeed;
    std::string architecture;
};

juce::XmlElement makeWorkerStartup(const WorkerStartup& startup);
// Overwrites the key seed's text in a start-up message, and in every copy sharing it.
void wipeWorkerStartup(juce::XmlElement& message);
// Missing or non-numeric numbers read as 0, missing texts as empty; the seed is Base64.
WorkerStartup readWorkerStartup(const juce::XmlElement& message);

// A message whose only field is the bool attribute "value" (or, for a worker's foreground
// report, "foreground").
juce::XmlElement makeFlagMessage(const char* tag, const char* attribute, bool value);

juce::XmlElement makeWorkerStarted(int port);

// Where a worker finds its slot of a group: the shared memory file and the slot's offset in
// it, the FIFO that wakes the worker for a block and the one it wakes the group through. The
// paths are in the private channel directory.
struct GroupJoin
{
    int slot = 0;
    std::string memory;
    std::size_t offset = 0;
    std::string wake;
    std::string done;
};

juce::XmlElement makeGroupJoin(const GroupJoin& join);
// Missing numbers read as 0, missing texts as empty.
GroupJoin readGroupJoin(const juce::XmlElement& message);
juce::XmlElement makeTrustQuery(std::span<const std::uint8_t> publicKey);
juce::XmlElement makeTrustResolution(const juce::XmlElement& trustStore);
} // namespace vadezi::channel
