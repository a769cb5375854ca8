#pragma once

#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The JSON vocabulary spoken by the host's control server and by every worker's realtime
// server. Each type is declared once with its members in wire order; JsonCodec encodes and
// decodes them from these declarations.
//
// Member kinds:
//   T              required; must be present and convert to T
//   std::optional  may be absent (or null); written as null when empty
//   Nullable       must be present, may be null; written as null when empty
namespace vadezi::protocol
{
template<class T>
struct Nullable : std::optional<T>
{
    using std::optional<T>::optional;
};

#define VADEZI_DESCRIBE_MESSAGE(Type, Members)                                                     \
    BOOST_DESCRIBE_STRUCT(Type, (), Members)                                                       \
    constexpr std::string_view messageTypeName(const Type*)                                        \
    {                                                                                              \
        return #Type;                                                                              \
    }

BOOST_DEFINE_ENUM_CLASS(ClientOp, scanPlugins, listPlugins, startWorker, instantiatePlugin,
                        listInstanceParameters, setTransportState, loadState, saveState, openEditor,
                        closeEditor, setAlwaysOnTop, resolvePlugin, resetPlugin,
                        setStatsInterval, createGroup)

constexpr std::string_view messageTypeName(const ClientOp*)
{
    return "ClientOp";
}

// Operations the host's control server serves; all others belong to a worker.
constexpr bool isHostOperation(ClientOp op)
{
    switch (op)
    {
    case ClientOp::scanPlugins:
    case ClientOp::listPlugins:
    case ClientOp::startWorker:
    case ClientOp::setAlwaysOnTop:
    case ClientOp::resolvePlugin:
    case ClientOp::createGroup:
        return true;
    default:
        return false;
    }
}

struct ClientControlMessage
{
    ClientOp op{};
};
VADEZI_DESCRIBE_MESSAGE(ClientControlMessage, (op))

// Request payloads. Each shares its JSON object with "op".

struct ClientStartWorkerMessage
{
    int bufferSize{};
    int sampleRate{};
    std::string architecture;
};
VADEZI_DESCRIBE_MESSAGE(ClientStartWorkerMessage, (bufferSize, sampleRate, architecture))

// The audio settings a worker accepts. A block frame carries at most 4096 samples per
// channel, so a larger buffer could never be filled; the rates span every rate audio
// hardware offers.
inline constexpr int minBufferSize = 1;
inline constexpr int maxBufferSize = 4096;
inline constexpr int minSampleRate = 8000;
inline constexpr int maxSampleRate = 384000;

struct ClientResolvePluginMessage
{
    std::string identifier;
    std::string name;
    std::string manufacturer;
};
VADEZI_DESCRIBE_MESSAGE(ClientResolvePluginMessage, (identifier, name, manufacturer))

struct AlwaysOnTopMessage
{
    bool alwaysOnTop{};
};
VADEZI_DESCRIBE_MESSAGE(AlwaysOnTopMessage, (alwaysOnTop))

struct ClientInstantiatePluginMessage
{
    std::string pluginIdentifier;
};
VADEZI_DESCRIBE_MESSAGE(ClientInstantiatePluginMessage, (pluginIdentifier))

struct ShmSetTransportData
{
    float bpm{};
    int beatNumerator{};
    int beatDenominator{};
    std::int64_t samplePosition{};
    std::int64_t sampleLoopStart{};
    std::int64_t sampleLoopEnd{};
    bool playing{};
    bool recording{};
    bool looping{};
};
VADEZI_DESCRIBE_MESSAGE(ShmSetTransportData,
                        (bpm, beatNumerator, beatDenominator, samplePosition, sampleLoopStart,
                         sampleLoopEnd, playing, recording, looping))

// A signed plug-in state; a request payload ("loadState") and a worker's reply alike.
struct EncodedStateMessage
{
    std::string encodedState;
    std::optional<bool> periodic;
};
VADEZI_DESCRIBE_MESSAGE(EncodedStateMessage, (encodedState, periodic))

struct ClientOpenEditorMessage
{
    Nullable<int> x;
    Nullable<int> y;
    // The editor's scale instead of the desktop's.
    std::optional<double> scale;
};
VADEZI_DESCRIBE_MESSAGE(ClientOpenEditorMessage, (x, y, scale))

// The scales the web app may ask an editor to be drawn at.
inline constexpr double minEditorScale = 1.0;
inline constexpr double maxEditorScale = 4.0;

// How often the worker sends "stats", in milliseconds; 0 stops them.
struct ClientSetStatsIntervalMessage
{
    int interval{};
};
VADEZI_DESCRIBE_MESSAGE(ClientSetStatsIntervalMessage, (interval))

// Ten reports a second are more than a page can show; one in ten seconds is the least that
// still tells a crackle's cause while it is heard.
inline constexpr int minStatsInterval = 100;
inline constexpr int maxStatsInterval = 10000;

// Replies and events.

struct ErrorMessage
{
    std::string error;
};
VADEZI_DESCRIBE_MESSAGE(ErrorMessage, (error))

struct ProgressMessage
{
    std::string progress;
};
VADEZI_DESCRIBE_MESSAGE(ProgressMessage, (progress))

struct PluginEntry
{
    std::string name;
    std::string descriptiveName;
    std::string pluginFormatName;
    std::string manufacturerName;
    std::string version;
    std::string fileOrIdentifier;
    bool isInstrument{};
    int numInputChannels{};
    int numOutputChannels{};
    std::string architecture;
};
VADEZI_DESCRIBE_MESSAGE(PluginEntry, (name, descriptiveName, pluginFormatName, manufacturerName,
                                      version, fileOrIdentifier, isInstrument, numInputChannels,
                                      numOutputChannels, architecture))

struct PluginListMessage
{
    std::vector<PluginEntry> plugins;
};
VADEZI_DESCRIBE_MESSAGE(PluginListMessage, (plugins))

struct ResolvePluginResult
{
    bool found{};
    std::optional<std::string> identifier;
    std::optional<std::string> architecture;
};
VADEZI_DESCRIBE_MESSAGE(ResolvePluginResult, (found, identifier, architecture))

struct WorkerStartedMessage
{
    int port{};
    std::string bearerToken;
};
VADEZI_DESCRIBE_MESSAGE(WorkerStartedMessage, (port, bearerToken))

// A worker of a group, as the "startWorker" reply named it.
struct GroupMember
{
    int port{};
    std::string bearerToken;
};
VADEZI_DESCRIBE_MESSAGE(GroupMember, (port, bearerToken))

// "createGroup": one slot per member, in this order; "timeout" in milliseconds.
struct ClientCreateGroupMessage
{
    std::vector<GroupMember> members;
    std::optional<double> timeout;
};
VADEZI_DESCRIBE_MESSAGE(ClientCreateGroupMessage, (members, timeout))

struct GroupCreatedMessage
{
    int group{};
    std::string bearerToken;
};
VADEZI_DESCRIBE_MESSAGE(GroupCreatedMessage, (group, bearerToken))

// To the control connection that started a worker, once that worker has ended.
struct WorkerEndedMessage
{
    int workerEnded{};
    std::string reason;
    std::optional<std::string> signal;
    std::optional<std::string> plugin;
};
VADEZI_DESCRIBE_MESSAGE(WorkerEndedMessage, (workerEnded, reason, signal, plugin))

// How the worker's realtime thread is scheduled. "policy" is "SCHED_FIFO", "SCHED_RR" or
// "normal"; "source" is "direct", "realtimeKit" or "none"; "reason" says, for "normal", what
// each way to realtime scheduling answered, and is null otherwise.
struct WorkerScheduling
{
    std::string policy;
    int priority{};
    std::string source;
    Nullable<std::string> reason;
};
VADEZI_DESCRIBE_MESSAGE(WorkerScheduling, (policy, priority, source, reason))

// One interval of the worker's audio: the blocks processed in it, the time each took in the
// plug-in as a fraction of the block's own duration (mean and largest), the blocks that took
// longer than their duration, and the plug-in's latency in samples now.
struct WorkerStats
{
    std::int64_t blocks{};
    double meanLoad{};
    double maxLoad{};
    std::int64_t overruns{};
    int latency{};
    WorkerScheduling scheduling;
};
VADEZI_DESCRIBE_MESSAGE(WorkerStats, (blocks, meanLoad, maxLoad, overruns, latency, scheduling))

struct WorkerStatsMessage
{
    WorkerStats stats;
};
VADEZI_DESCRIBE_MESSAGE(WorkerStatsMessage, (stats))

struct KeyDescription
{
    bool keyDown{};
    std::string keyDescription;
};
VADEZI_DESCRIBE_MESSAGE(KeyDescription, (keyDown, keyDescription))

struct EventMessage
{
    std::string event;
};
VADEZI_DESCRIBE_MESSAGE(EventMessage, (event))

struct ParameterDescription
{
    int index{};
    std::string name;
};
VADEZI_DESCRIBE_MESSAGE(ParameterDescription, (index, name))

struct SamplesLatencyMessage
{
    int samplesLatency{};
};
VADEZI_DESCRIBE_MESSAGE(SamplesLatencyMessage, (samplesLatency))

struct EditorMovedMessage
{
    bool moved{true};
    int x{};
    int y{};
};
VADEZI_DESCRIBE_MESSAGE(EditorMovedMessage, (moved, x, y))

struct EditorClosedMessage
{
    bool closed{true};
};
VADEZI_DESCRIBE_MESSAGE(EditorClosedMessage, (closed))

// The first frame on every accepted control connection. Not JSON.
inline constexpr std::string_view greeting = "\xF0\x9F\xAB\xA1 hello fellow nerds (protocol 2)";

namespace errors
{
inline constexpr std::string_view mustBeHandledByWorker = "Operation must be handled by a worker";
inline constexpr std::string_view mustBeHandledByHost = "Operation must be handled by host";
inline constexpr std::string_view binaryFramesNeedWorker =
    "Binary frames can only be handled by a worker";
inline constexpr std::string_view pluginNotResolved = "Plugin could not be resolved";
inline constexpr std::string_view pluginAlreadyInstantiated = "Plugin already instantiated";
inline constexpr std::string_view failedToInitializePlugin = "Failed to initialize plugin!\n";
inline constexpr std::string_view architectureNotFound = "Architecture not found";
inline constexpr std::string_view pluginNotFound = "Plugin not found";
inline constexpr std::string_view noPluginInstance = "No plugin instance";
inline constexpr std::string_view earlyThreadTermination = "Early thread termination requested";
inline constexpr std::string_view bearerTokenFailed = "Failed to generate bearer token";
inline constexpr std::string_view requestTooLarge = "Request too large for the host";
inline constexpr std::string_view onlyStatesAreLarge =
    "Request too large: only loadState may exceed 1 MiB";
inline constexpr std::string_view workerStartFailed = "Failed to start worker";
inline constexpr std::string_view workerBusy =
    "Worker busy: too many requests are waiting, this one was not taken";
inline constexpr std::string_view architectureNotSupported =
    "Workers can only be started for the native architecture";
inline constexpr std::string_view tooManyWorkers = "Too many workers";
inline constexpr std::string_view bufferSizeOutOfRange = "bufferSize must be between 1 and 4096";
inline constexpr std::string_view sampleRateOutOfRange =
    "sampleRate must be between 8000 and 384000";
inline constexpr std::string_view editorScaleOutOfRange = "scale must be between 1 and 4";
inline constexpr std::string_view statsIntervalOutOfRange =
    "interval must be 0 (no stats) or between 100 and 10000 milliseconds";
inline constexpr std::string_view groupSize = "A group has 1 to 128 members";
inline constexpr std::string_view groupTimeoutOutOfRange = "timeout must be between 0.1 and 1000";
inline constexpr std::string_view notAGroupMember =
    "No worker of this host has that port and bearerToken";
inline constexpr std::string_view memberTwice = "A worker can take only one slot of a group";
inline constexpr std::string_view alreadyInGroup = "A worker can be in one group at a time";
inline constexpr std::string_view tooManyGroups = "Too many groups";
inline constexpr std::string_view groupNotJoined = "A worker did not take its slot in the group";
inline constexpr std::string_view noFreePort = "Failed to listen on any port in range";
inline constexpr std::string_view groupTakesBlocksOnly =
    "A group connection takes only binary frames";
} // namespace errors

// Throws, with a text for the web app, when audio settings are outside the worker's limits.
inline void checkAudioSettings(int bufferSize, int sampleRate)
{
    if (bufferSize < minBufferSize || bufferSize > maxBufferSize)
        throw std::runtime_error(std::string(errors::bufferSizeOutOfRange));
    if (sampleRate < minSampleRate || sampleRate > maxSampleRate)
        throw std::runtime_error(std::string(errors::sampleRateOutOfRange));
}

// Throws, with a text for the web app, when an editor's scale is outside the allowed ones.
inline void checkEditorScale(std::optional<double> scale)
{
    // Written so that NaN, which a string such as "nan" decodes to, fails too.
    if (scale.has_value() && !(*scale >= minEditorScale && *scale <= maxEditorScale))
        throw std::runtime_error(std::string(errors::editorScaleOutOfRange));
}

// Throws, with a text for the web app, for a stats interval that is neither 0 nor in range.
inline void checkStatsInterval(int interval)
{
    if (interval != 0 && (interval < minStatsInterval || interval > maxStatsInterval))
        throw std::runtime_error(std::string(errors::statsIntervalOutOfRange));
}
} // namespace vadezi::protocol
