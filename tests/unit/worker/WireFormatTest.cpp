#include "worker/ShmMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace vadezi
{
namespace
{
// Builds request frames field by field.
struct Frame
{
    std::vector<std::uint8_t> bytes;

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
    Frame& marker() { return i32(-1); }
    Frame& note(std::int32_t offset, std::vector<std::uint8_t> data)
    {
        i32(offset).u8(std::uint8_t(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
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
    return Frame{}.u32(7).marker().u32(0).u32(stride);
}

std::unique_ptr<ShmMessage> parse(const Frame& frame)
{
    auto message = std::make_unique<ShmMessage>();
    // An exactly sized heap copy, so that a read past the frame is caught by sanitizers.
    const auto copy = std::make_unique<std::uint8_t[]>(frame.bytes.size());
    std::memcpy(copy.get(), frame.bytes.data(), frame.bytes.size());
    wire_to_shm(copy.get(), frame.bytes.size(), *message);
    return message;
}

TEST(WireFormat, ParsesAndRepliesWithTheDocumentedSizes)
{
    const auto frame = header().u32(1).u32(1).u32(128).audio(2, 128);
    EXPECT_EQ(frame.bytes.size(), 1052u);
    const auto message = parse(frame);
    EXPECT_EQ(message->block.blockId, 7u);
    EXPECT_EQ(message->block.numSamplesPerChannel, 128u);
    EXPECT_EQ(message->block.audio[0][1][127], 0.25f);
    EXPECT_EQ(shm_to_wire(*message).size(), 1032u);

    auto withNote = header().u32(1).u32(1).u32(128).audio(2, 128);
    withNote = Frame{}
                   .u32(7)
                   .note(10, {0x90, 60, 100})
                   .marker()
                   .u32(0)
                   .u32(128)
                   .u32(1)
                   .u32(1)
                   .u32(128)
                   .audio(2, 128);
    EXPECT_EQ(withNote.bytes.size(), 1060u);
    EXPECT_EQ(std::vector<std::uint8_t>(withNote.bytes.begin() + 4, withNote.bytes.begin() + 12),
              (std::vector<std::uint8_t>{0x0A, 0, 0, 0, 3, 0x90, 60, 100}));
    const auto noted = parse(withNote);
    ASSERT_EQ(noted->block.numMidiEvents, 1u);
    EXPECT_EQ(noted->block.midiEvents[0].sampleOffset, 10);
    const auto reply = shm_to_wire(*noted);
    ASSERT_EQ(reply.size(), 1040u);
    EXPECT_EQ(std::vector<std::uint8_t>(reply.begin(), reply.begin() + 16),
              (std::vector<std::uint8_t>{7, 0, 0, 0, 0x0A, 0, 0, 0, 3, 0x90, 60, 100, 0xFF, 0xFF,
                                         0xFF, 0xFF}));

    // Trailing bytes after the input audio are ignored.
    auto trailing = frame;
    trailing.u32(0xDEADBEEF);
    EXPECT_EQ(parse(trailing)->block.numInputs, 1u);
}

TEST(WireFormat, ExpandsAutomationToOneValuePerTick)
{
    auto automation = Frame{}.u32(3).i32(0).u32(2).f32(0.2f).f32(0.8f).marker();
    EXPECT_EQ(automation.bytes.size(), 24u);

    auto frame = Frame{}.u32(1).marker().u32(3).u32(64);
    frame.bytes.insert(frame.bytes.end(), automation.bytes.begin(), automation.bytes.end());
    frame.u32(5).i32(100).u32(1).f32(0.5f).marker();
    frame.u32(9).marker();
    frame.u32(0).u32(0).u32(128);

    auto message = std::make_unique<ShmMessage>();
    // A row left over from an earlier frame must not leak into an automation without values.
    std::fill(std::begin(message->block.parameterAutomations[2].values),
              std::end(message->block.parameterAutomations[2].values), 0.9f);
    wire_to_shm(frame.bytes.data(), frame.bytes.size(), *message);

    const auto& rows = message->block.parameterAutomations;
    EXPECT_EQ(rows[0].parameterIndex, 3u);
    EXPECT_EQ(rows[0].values[0], 0.2f);
    EXPECT_EQ(rows[0].values[1], 0.8f);
    EXPECT_EQ(rows[0].values[4095], 0.8f);
    EXPECT_EQ(rows[1].values[99], 0.0f);
    EXPECT_EQ(rows[1].values[100], 0.5f);
    EXPECT_EQ(rows[1].values[4095], 0.5f);
    EXPECT_EQ(rows[2].parameterIndex, 9u);
    for (const float value : rows[2].values)
        ASSERT_EQ(value, 0.0f);
}

TEST(WireFormat, RefusesFramesThatBreakALimitOrEndEarly)
{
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
    const Case cases[] = {
        {"4 bytes", Frame{}.u32(1), "message too short"},
        {"7 bytes", Frame{}.u32(1).u8(0xFF).u8(0xFF).u8(0xFF), "message too short"},
        {"no length byte", Frame{}.u32(1).i32(0), "message too short"},
        {"event data cut", Frame{}.u32(1).i32(0).u8(3).u8(0x90), "message too short"},
        {"6-byte event", Frame{}.u32(1).note(0, {0xF0, 1, 2, 3, 4, 0xF7}).marker(),
         "midi event too long"},
        {"2048 events", events(2048), nullptr},
        {"2049 events", events(2049), "too many midi events"},
        {"257 automations", Frame{}.u32(1).marker().u32(257).u32(1),
         "too many parameter automations"},
        {"no stride", Frame{}.u32(1).marker().u32(0), "message too short"},
        {"tick 4096", Frame{}.u32(1).marker().u32(1).u32(1).u32(0).i32(4095).u32(2).f32(0).f32(0),
         "parameter automation too long"},
        {"negative tick", Frame{}.u32(1).marker().u32(1).u32(1).u32(0).i32(-5).u32(1).f32(0),
         "parameter automation too long"},
        {"automation without marker",
         Frame{}.u32(1).marker().u32(1).u32(1).u32(0).i32(0).u32(1).f32(0), "message too short"},
        {"5 inputs", header().u32(5).u32(1).u32(0), "too many ios"},
        {"5 inputs, nothing after", header().u32(5).u32(0), "too many ios"},
        {"5 outputs", header().u32(0).u32(5).u32(0), "too many ios"},
        {"4097 samples", header().u32(0).u32(2).u32(4097), "too many samples per channel"},
        {"no inputs, two outputs", header().u32(0).u32(2).u32(128), nullptr},
        {"audio cut", header().u32(1).u32(1).u32(128).audio(2, 127), "message too short"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (c.error == nullptr)
        {
            EXPECT_NO_THROW(parse(c.frame));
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

    ShmMessage unknown;
    unknown.messageType = 2;
    EXPECT_THROW(shm_to_wire(unknown), std::runtime_error);
}

TEST(WireFormat, RepliesToATransportUpdateWithTheLatency)
{
    auto message = std::make_unique<ShmMessage>();
    message->messageType = ShmMessage::transportUpdate;
    message->samplesLatency = 512;
    const auto reply = shm_to_wire(*message);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), R"({"samplesLatency":512})");
}
} // namespace
} // namespace vadezi
