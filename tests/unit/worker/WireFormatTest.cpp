/*
 * Tests the binary format between client and worker in both directions: wire_to_shm fills a
 * ShmMessage from a request frame, and shm_to_wire turns a finished message into a reply. One
 * group of tests takes its frames from a JSON table shared with the client library, the other
 * builds them with the small Frame helper to reach limits, truncations and leftovers. A request
 * holds the block id, MIDI events up to a marker, the automations, the bus and sample counts and
 * then the input audio. Refused frames are recognised by the exact text of the exception.
 */
#include "worker/ShmMessage.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vadezi
{
namespace
{
// Builds request frames field by field.
struct Frame
{
    std::vector<std::uint8_t> bytes;

    // Appends the value's bytes as they lie in memory, so the fields follow each other without
    // padding. Returning the frame itself lets calls be chained in the order of the wire.
    template<class T>
    Frame& put(T value)
    {
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
        bytes.insert(bytes.end(), raw, raw + sizeof value);
        return *this;
    }
    Frame& u32(std::uint32_t v) { return put(v); }
    Frame& i32(std::int32_t v) { return put(v); }
    Frame& f32(float v) { return put(v); }
    Frame& u8(std::uint8_t v) { return put(v); }
    // A -1 where the next event offset or start tick would stand ends that list.
    Frame& marker() { return i32(-1); }
    // An event is a 4-byte offset, one length byte and the data, so an event can have at most 255
    // bytes.
    Frame& note(std::int32_t offset, std::vector<std::uint8_t> data)
    {
        i32(offset).u8(std::uint8_t(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    // Writes the samples for all channels of all buses; channels is the total, so one stereo bus
    // needs 2.
    Frame& audio(std::uint32_t channels, std::uint32_t samples, float value = 0.25f)
    {
        for (std::uint32_t i = 0; i < channels * samples; ++i)
            f32(value);
        return *this;
    }
};

// A frame without MIDI and automation; the ios and audio follow.
Frame header(std::uint32_t stride = 128)
{
    // Block id 7, an empty MIDI list, no automations, then the stride. The chain ends in a
    // reference to the temporary, and the return copies the frame before that temporary goes away.
    return Frame{}.u32(7).marker().u32(0).u32(stride);
}

// The copied frame is freed on return, so whatever the tests read from the message must have been
// taken over by the parser, not merely pointed at.
std::unique_ptr<ShmMessage> parse(const Frame& frame)
{
    auto message = std::make_unique<ShmMessage>();
    // An exactly sized heap copy, so that a read past the frame is caught by sanitizers.
    const auto copy = std::make_unique<std::uint8_t[]>(frame.bytes.size());
    std::memcpy(copy.get(), frame.bytes.data(), frame.bytes.size());
    wire_to_shm(copy.get(), frame.bytes.size(), *message);
    return message;
}

// The frames shared with the client library's codec test: requests with the blocks they carry,
// replies with the results they carry, and frames the parser refuses with their texts.
const boost::json::object& sharedTable()
{
    // Parsed once and kept, which lets the tests hold references into the table for as long as
    // they run.
    static const auto table = [] {
        std::ifstream file(VADEZI_TEST_DATA_DIR "/wire-format.json");
        std::stringstream text;
        text << file.rdbuf();
        return boost::json::parse(text.str());
    }();
    return table.as_object();
}

// The table's hex, whose spaces only separate fields.
Frame fromHex(std::string_view hex)
{
    Frame frame;
    std::string digits;
    for (const char c : hex)
        if (!std::isspace(static_cast<unsigned char>(c)))
            digits += c;
    // Two digits make a byte, so "07 00" gives 7 and 0. The result is a Frame, ready to pass to
    // parse.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        frame.u8(std::uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return frame;
}

const boost::json::array& arrayOr(const boost::json::object& object, std::string_view key)
{
    // Static, because the function returns a reference and a local array would be gone by then.
    static const boost::json::array none;
    const auto* found = object.if_contains(key);
    return found != nullptr ? found->as_array() : none;
}

// A member of a block, or the client library's default for it.
std::uint32_t memberOr(const boost::json::object& object, std::string_view key,
                       std::uint32_t fallback)
{
    const auto* found = object.if_contains(key);
    return found != nullptr ? found->to_number<std::uint32_t>() : fallback;
}

float sample(const boost::json::value& value)
{
    // to_number also takes values the table writes as integers, such as 0 or 1, where as_double
    // would throw.
    return value.to_number<float>();
}

std::vector<std::uint8_t> midiBytes(const boost::json::value& event)
{
    std::vector<std::uint8_t> bytes;
    // A number that doesn't fit in a byte makes to_number throw, so a mistake in the table isn't
    // cut down to eight bits.
    for (const auto& byte : event.at("bytes").as_array())
        bytes.push_back(byte.to_number<std::uint8_t>());
    return bytes;
}

TEST(WireFormat, ReadsTheSharedRequestFrames)
{
    for (const auto& entry : sharedTable().at("requests").as_array())
    {
        const auto& c = entry.as_object();
        SCOPED_TRACE(std::string(c.at("name").as_string()));
        const auto& block = c.at("block").as_object();
        const auto message = parse(fromHex(c.at("frame").as_string()));
        const auto& parsed = message->block;

        const auto numSamples = block.at("numSamples").to_number<std::uint32_t>();
        const auto& inputs = arrayOr(block, "inputs");
        EXPECT_EQ(parsed.blockId, block.at("blockId").to_number<std::uint32_t>());
        EXPECT_EQ(parsed.numSamplesPerChannel, numSamples);
        // A block that leaves out the stride is expected to have one as long as the block itself.
        EXPECT_EQ(parsed.parameterSampleStride, memberOr(block, "stride", numSamples));
        // The number of inputs follows the listed audio unless the table states it, and outputs
        // default to 2.
        EXPECT_EQ(parsed.numInputs, memberOr(block, "numInputs", std::uint32_t(inputs.size())));
        EXPECT_EQ(parsed.numOutputs, memberOr(block, "numOutputs", 2));

        const auto& midi = arrayOr(block, "midi");
        // Stops on a mismatch, because the loop below indexes both the parsed events and the
        // table's by this count.
        ASSERT_EQ(parsed.numMidiEvents, midi.size());
        for (std::size_t e = 0; e < midi.size(); ++e)
        {
            const auto& event = parsed.midiEvents[e];
            EXPECT_EQ(event.sampleOffset, midi[e].at("offset").to_number<std::int32_t>());
            // Compares just the bytes that length covers; what lies behind them in the event's
            // array is not part of the event.
            EXPECT_EQ(std::vector<std::uint8_t>(event.data, event.data + event.length),
                      midiBytes(midi[e]));
        }

        const auto& automations = arrayOr(block, "automations");
        ASSERT_EQ(parsed.numParameterAutomations, automations.size());
        for (std::size_t a = 0; a < automations.size(); ++a)
        {
            const auto& row = parsed.parameterAutomations[a];
            EXPECT_EQ(row.parameterIndex, automations[a].at("index").to_number<std::uint32_t>());
            for (const auto& segment : automations[a].at("segments").as_array())
            {
                // The table lists values per segment, while the parsed row has one value per tick,
                // so the first value of a segment belongs at its start tick. With a start of 100,
                // the third value is looked up at tick 102.
                const auto start = segment.at("startTick").to_number<std::size_t>();
                const auto& values = segment.at("values").as_array();
                for (std::size_t i = 0; i < values.size(); ++i)
                    EXPECT_EQ(row.values[start + i], sample(values[i])) << "tick " << start + i;
            }
        }

        // Audio is kept by bus, then channel, then sample, with two channels to a bus.
        for (std::uint32_t bus = 0; bus < parsed.numInputs; ++bus)
            for (std::size_t channel = 0; channel < 2; ++channel)
            {
                const auto& samples = inputs[bus].as_array()[channel].as_array();
                for (std::uint32_t i = 0; i < numSamples; ++i)
                    EXPECT_EQ(parsed.audio[bus][channel][i], sample(samples[i]));
            }
    }
}

TEST(WireFormat, WritesTheSharedReplyFrames)
{
    for (const auto& entry : sharedTable().at("replies").as_array())
    {
        const auto& c = entry.as_object();
        SCOPED_TRACE(std::string(c.at("name").as_string()));
        const auto& shape = c.at("shape").as_object();
        const auto& reply = c.at("reply").as_object();

        auto message = std::make_unique<ShmMessage>();
        auto& block = message->block;
        // Fills the message with the fields a reply is built from. The sample and output counts
        // come from the separate shape entry, as they decide how much audio is written.
        block.blockId = reply.at("blockId").to_number<std::uint32_t>();
        block.numSamplesPerChannel = shape.at("numSamples").to_number<std::uint32_t>();
        block.numOutputs = shape.at("numOutputs").to_number<std::uint32_t>();
        const auto& midi = reply.at("midi").as_array();
        block.numMidiEvents = std::uint32_t(midi.size());
        for (std::size_t e = 0; e < midi.size(); ++e)
        {
            auto& event = block.midiEvents[e];
            const auto bytes = midiBytes(midi[e]);
            event.sampleOffset = midi[e].at("offset").to_number<std::int32_t>();
            event.length = std::uint8_t(bytes.size());
            std::memcpy(event.data, bytes.data(), bytes.size());
        }
        const auto& outputs = reply.at("outputs").as_array();
        // These size checks guard the copies below, which trust the table's arrays to match the
        // shape.
        ASSERT_EQ(outputs.size(), block.numOutputs);
        for (std::size_t bus = 0; bus < outputs.size(); ++bus)
            for (std::size_t channel = 0; channel < 2; ++channel)
            {
                const auto& samples = outputs[bus].as_array()[channel].as_array();
                ASSERT_EQ(samples.size(), block.numSamplesPerChannel);
                for (std::size_t i = 0; i < samples.size(); ++i)
                    block.audio[bus][channel][i] = sample(samples[i]);
            }

        const auto written = shm_to_wire(*message);
        EXPECT_EQ(std::vector<std::uint8_t>(written.begin(), written.end()),
                  fromHex(c.at("frame").as_string()).bytes);
    }
}

TEST(WireFormat, RefusesTheSharedInvalidFramesWithTheWorkersTexts)
{
    for (const auto& entry : sharedTable().at("invalid").as_array())
    {
        const auto& c = entry.as_object();
        // The others pass the parser; the worker refuses them after it.
        const auto* frame = c.if_contains("frame");
        // Rows without a frame have nothing to parse, so they are skipped before their name is
        // traced.
        if (frame == nullptr)
            continue;
        SCOPED_TRACE(std::string(c.at("name").as_string()));
        try
        {
            parse(fromHex(frame->as_string()));
            // Reached when the parser accepted the frame. It doesn't throw, so the catch below
            // stays out of it and the next row still runs.
            ADD_FAILURE() << "parsed";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(std::string(e.what()), std::string(c.at("error").as_string()));
        }
    }
}

TEST(WireFormat, IgnoresBytesAfterTheInputAudio)
{
    // One input bus, one output bus and 128 samples, so the audio is 2 times 128 floats. The four
    // bytes added next lie behind the last sample the parser has a use for.
    auto frame = header().u32(1).u32(1).u32(128).audio(2, 128);
    frame.u32(0xDEADBEEF);
    const auto message = parse(frame);
    EXPECT_EQ(message->block.numInputs, 1u);
    // The last sample of the second channel, right before the extra bytes: a parser that had
    // shifted its reading would find another value here.
    EXPECT_EQ(message->block.audio[0][1][127], 0.25f);
}

TEST(WireFormat, ExpandsAutomationToOneValuePerTick)
{
    // Parameter 3 with one segment that starts at tick 0 and has two values. Index, start and
    // count take 4 bytes each, the values 8 and the marker 4, which makes 24.
    auto automation = Frame{}.u32(3).i32(0).u32(2).f32(0.2f).f32(0.8f).marker();
    EXPECT_EQ(automation.bytes.size(), 24u);

    // Block id 1, no MIDI, three automations and a stride of 64. The bytes of the first automation
    // are appended as they are, the other two are written field by field.
    auto frame = Frame{}.u32(1).marker().u32(3).u32(64);
    frame.bytes.insert(frame.bytes.end(), automation.bytes.begin(), automation.bytes.end());
    frame.u32(5).i32(100).u32(1).f32(0.5f).marker();
    // An index followed at once by the marker: an automation without a single segment.
    frame.u32(9).marker();
    // No inputs, no outputs and 128 samples, so the frame ends here without audio.
    frame.u32(0).u32(0).u32(128);

    auto message = std::make_unique<ShmMessage>();
    // A row left over from an earlier frame must not leak into an automation without values.
    std::fill(std::begin(message->block.parameterAutomations[2].values),
              std::end(message->block.parameterAutomations[2].values), 0.9f);
    // Calls the parser directly, since parse would start from a fresh message and lose the
    // leftover row prepared above.
    wire_to_shm(frame.bytes.data(), frame.bytes.size(), *message);

    const auto& rows = message->block.parameterAutomations;
    EXPECT_EQ(rows[0].parameterIndex, 3u);
    EXPECT_EQ(rows[0].values[0], 0.2f);
    EXPECT_EQ(rows[0].values[1], 0.8f);
    // The last value given is held up to the final tick, 4095, although the segment covered just
    // ticks 0 and 1.
    EXPECT_EQ(rows[0].values[4095], 0.8f);
    // Ticks before the first segment are zero: the segment starts at 100, so 99 still reads 0 and
    // 100 reads 0.5.
    EXPECT_EQ(rows[1].values[99], 0.0f);
    EXPECT_EQ(rows[1].values[100], 0.5f);
    EXPECT_EQ(rows[1].values[4095], 0.5f);
    EXPECT_EQ(rows[2].parameterIndex, 9u);
    for (const float value : rows[2].values)
        ASSERT_EQ(value, 0.0f);
}

TEST(WireFormat, RefusesFramesThatBreakALimitOrEndEarly)
{
    // Builds a complete frame with the given number of one-byte events and then no automations,
    // stride 1, no buses and one sample. As nothing else in it can be refused, the 2048 and 2049
    // cases differ in the event count alone.
    const auto events = [](int count) {
        Frame frame;
        frame.u32(1);
        for (int i = 0; i < count; ++i)
            frame.note(i, {0xF8});
        return frame.marker().u32(0).u32(1).u32(0).u32(0).u32(1);
    };
    struct Case
    {
        const char* what;
        Frame frame;
        const char* error; // nullptr: parses
    };
    // Most rows stop in the middle of a field or right before one, such as the 7 bytes that hold
    // three quarters of a marker. A negative tick gets the text for an automation that is too
    // long. The row with 5 inputs also lacks its sample count but has to report the buses, so that
    // limit is checked before more is read. With no inputs and two outputs the frame is complete
    // after the sample count, because a request carries audio for its inputs alone.
    const Case cases[] = {
        {"4 bytes", Frame{}.u32(1), "message too short"},
        {"7 bytes", Frame{}.u32(1).u8(0xFF).u8(0xFF).u8(0xFF), "message too short"},
        {"no length byte", Frame{}.u32(1).i32(0), "message too short"},
        {"event data cut", Frame{}.u32(1).i32(0).u8(3).u8(0x90), "message too short"},
        {"2048 events", events(2048), nullptr},
        {"2049 events", events(2049), "too many midi events"},
        {"257 automations", Frame{}.u32(1).marker().u32(257).u32(1),
         "too many parameter automations"},
        {"no stride", Frame{}.u32(1).marker().u32(0), "message too short"},
        {"negative tick", Frame{}.u32(1).marker().u32(1).u32(1).u32(0).i32(-5).u32(1).f32(0),
         "parameter automation too long"},
        {"automation without marker",
         Frame{}.u32(1).marker().u32(1).u32(1).u32(0).i32(0).u32(1).f32(0), "message too short"},
        {"5 inputs, nothing after", header().u32(5).u32(0), "too many ios"},
        {"no inputs, two outputs", header().u32(0).u32(2).u32(128), nullptr},
        {"audio cut", header().u32(1).u32(1).u32(128).audio(2, 127), "message too short"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (c.error == nullptr)
        {
            EXPECT_NO_THROW(parse(c.frame));
            // The row is done; going on would run the frame through the branch that expects an
            // exception.
            continue;
        }
        try
        {
            parse(c.frame);
            ADD_FAILURE() << "parsed";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), c.error);
        }
    }

    // A message type that has no reply format must throw, so that no reply is made up for it.
    ShmMessage unknown;
    unknown.messageType = 2;
    EXPECT_THROW(shm_to_wire(unknown), std::runtime_error);
}

TEST(WireFormat, RepliesToATransportUpdateWithTheLatency)
{
    auto message = std::make_unique<ShmMessage>();
    // The reply to this type is a short JSON text instead of a binary frame. It is compared
    // character by character, so spaces or further members would fail the test.
    message->messageType = ShmMessage::transportUpdate;
    message->samplesLatency = 512;
    const auto reply = shm_to_wire(*message);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), R"({"samplesLatency":512})");
}
} // namespace
} // namespace vadezi
