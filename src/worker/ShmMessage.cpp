/*
 * Translates between binary frames and the block record. A request holds the block id, MIDI events
 * up to a marker, the automation count and stride, the automations, the bus and sample counts, and
 * then the input audio. The parser walks it with one running position and checks each field
 * against the frame's end before reading it, and each count against the record's limits before
 * using it. The reply carries the block id, the MIDI events with their marker, and the output
 * audio.
 */
#include "worker/ShmMessage.h"

#include "protocol/JsonCodec.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vadezi
{
namespace
{
[[noreturn]] void fail(const char* text)
{
    throw std::runtime_error(text);
}

[[noreturn]] void tooShort()
{
    fail("message too short");
}

// Copies rather than casts, because MIDI events of varying length leave later fields at unaligned
// positions.
template<class T>
T readAt(const std::uint8_t* frame, std::size_t pos)
{
    T value;
    std::memcpy(&value, frame + pos, sizeof value);
    return value;
}

// Reads a field at pos, which the caller has checked to lie inside the frame.
std::uint32_t u32At(const std::uint8_t* frame, std::size_t pos)
{
    return readAt<std::uint32_t>(frame, pos);
}

std::int32_t i32At(const std::uint8_t* frame, std::size_t pos)
{
    return readAt<std::int32_t>(frame, pos);
}

// Ends both the MIDI event list and an automation's segments, so -1 can be neither a sample offset
// nor a start tick.
constexpr std::int32_t marker = -1;

void readAutomation(const std::uint8_t* frame, std::size_t n, std::size_t& pos,
                    ShmMessage::ParameterAutomation& automation)
{
    constexpr auto ticks = ShmMessage::ticksPerAutomation;
    if (pos + 4 > n)
        tooShort();
    automation.parameterIndex = u32At(frame, pos);
    pos += 4;

    std::uint64_t last = 0;
    float held = 0.0f;
    bool anyValue = false;
    // A frame that ends here without the marker leaves the loop quietly, but the caller's next
    // read then fails as too short.
    while (pos < n)
    {
        if (pos + 4 > n)
            tooShort();
        const auto startTick = i32At(frame, pos);
        pos += 4;
        if (startTick == marker)
            break;
        if (pos + 4 > n)
            tooShort();
        const auto count = u32At(frame, pos);
        pos += 4;
        // An empty segment is skipped before its start tick is looked at; going on would compute a
        // last tick before its start.
        if (count == 0)
            continue;
        // The values of a segment are copied in one go; the errors are those a value-by-value
        // reading would meet first.
        const std::uint64_t first = std::uint32_t(startTick);
        // A start tick of 4,000 with 200 values has room for 96. If fewer than 96 values remain in
        // the frame it is too short, otherwise the automation is too long. Negative start ticks
        // other than the marker turn into huge unsigned ones and have no room at all.
        const std::uint64_t inRange =
            first < ticks ? std::min<std::uint64_t>(count, ticks - first) : 0;
        const std::uint64_t available = (n - pos) / 4;
        if (available < inRange)
            tooShort();
        if (inRange < count)
            fail("parameter automation too long");
        if (last < first)
            std::fill(automation.values + last, automation.values + first, held);
        // Past both checks, count equals inRange, so the copy fits the frame as well as the row.
        std::memcpy(automation.values + first, frame + pos, sizeof(float) * count);
        pos += sizeof(float) * count;
        last = first + count - 1;
        held = automation.values[last];
        anyValue = true;
    }
    // Without any value the whole row is 0.0, tick 0 included.
    const auto holdFrom = anyValue ? last + 1 : 0;
    std::fill(automation.values + holdFrom, automation.values + ticks, held);
}
} // namespace

void wire_to_shm(const std::uint8_t* frame, std::size_t n, ShmMessage& message)
{
    auto& block = message.block;
    message.messageType = ShmMessage::audioBlock;
    if (n < 4)
        tooShort();
    block.blockId = u32At(frame, 0);
    block.numMidiEvents = 0;
    std::size_t pos = 4;
    if (n < 8)
        tooShort();

    for (;;)
    {
        const auto sampleOffset = i32At(frame, pos);
        if (sampleOffset == marker)
            break;
        if (block.numMidiEvents == ShmMessage::maxMidiEvents)
            fail("too many midi events");
        auto& event = block.midiEvents[block.numMidiEvents++];
        event.sampleOffset = sampleOffset;
        // Needs the length byte itself to exist, hence >= where the other checks use >.
        if (pos + 4 >= n)
            tooShort();
        event.length = frame[pos + 4];
        if (event.length > ShmMessage::maxMidiEventBytes)
            fail("midi event too long");
        if (pos + 5 + event.length > n)
            tooShort();
        std::memcpy(event.data, frame + pos + 5, event.length);
        pos += 5 + event.length;
        if (pos + 4 > n)
            tooShort();
    }

    if (pos + 8 > n)
        tooShort();
    // The position still stands on the MIDI marker, so the automation count is 4 bytes further on
    // and the stride 8.
    block.numParameterAutomations = u32At(frame, pos + 4);
    if (block.numParameterAutomations > ShmMessage::maxParameterAutomations)
        fail("too many parameter automations");
    if (pos + 12 > n)
        tooShort();
    block.parameterSampleStride = u32At(frame, pos + 8);
    pos += 12;

    for (std::uint32_t a = 0; a < block.numParameterAutomations; ++a)
        readAutomation(frame, n, pos, block.parameterAutomations[a]);

    if (pos + 4 > n)
        tooShort();
    block.numInputs = u32At(frame, pos);
    if (pos + 8 > n)
        tooShort();
    block.numOutputs = u32At(frame, pos + 4);
    // Outputs are limited too, although the request carries no audio for them: shm_to_wire() later
    // reads that many buses from the record.
    if (block.numInputs > ShmMessage::maxBuses || block.numOutputs > ShmMessage::maxBuses)
        fail("too many ios");
    if (pos + 12 > n)
        tooShort();
    block.numSamplesPerChannel = u32At(frame, pos + 8);
    if (block.numSamplesPerChannel > ShmMessage::maxSamplesPerChannel)
        fail("too many samples per channel");
    pos += 12;

    const std::size_t channelBytes = 4 * std::size_t(block.numSamplesPerChannel);
    // Each input bus brings two channels, left in full before right. Buses beyond numInputs are
    // not touched and keep their earlier samples.
    for (std::uint32_t bus = 0; bus < block.numInputs; ++bus)
        for (int channel = 0; channel < 2; ++channel)
        {
            if (pos + channelBytes > n)
                tooShort();
            std::memcpy(block.audio[bus][channel], frame + pos, channelBytes);
            pos += channelBytes;
        }
}

std::span<const std::uint8_t> shm_to_wire(const ShmMessage& message)
{
    static std::vector<std::uint8_t> buffer;
    // The buffer only grows, so its size may exceed the current reply; the returned spans
    // therefore carry their own length.
    const auto reserve = [](std::size_t size) {
        if (buffer.size() < size)
            buffer.resize(size);
    };

    if (message.messageType == ShmMessage::transportUpdate)
    {
        const auto text =
            protocol::encodeMessage(protocol::SamplesLatencyMessage{message.samplesLatency});
        reserve(text.size());
        std::memcpy(buffer.data(), text.data(), text.size());
        return {buffer.data(), text.size()};
    }
    if (message.messageType != ShmMessage::audioBlock)
        fail("shm_to_wire: unknown messageType");

    const auto& block = message.block;
    // Must match the writes below byte for byte, as they do no checks of their own. The first 8
    // bytes are block id and marker; the other 8 is two channels of 4-byte samples. One output bus
    // of 128 samples and one 3-byte MIDI event take 8 + 1,024 + 8 = 1,040 bytes.
    std::size_t length = 8 + 8 * std::size_t(block.numOutputs) * block.numSamplesPerChannel;
    for (std::uint32_t e = 0; e < block.numMidiEvents; ++e)
        length += 5 + block.midiEvents[e].length;
    reserve(length);

    auto* out = buffer.data();
    const auto write = [&out](const void* bytes, std::size_t size) {
        std::memcpy(out, bytes, size);
        out += size;
    };
    write(&block.blockId, 4);
    for (std::uint32_t e = 0; e < block.numMidiEvents; ++e)
    {
        const auto& event = block.midiEvents[e];
        write(&event.sampleOffset, 4);
        write(&event.length, 1);
        write(event.data, event.length);
    }
    write(&marker, 4);
    const std::size_t channelBytes = 4 * std::size_t(block.numSamplesPerChannel);
    for (std::uint32_t bus = 0; bus < block.numOutputs; ++bus)
        for (int channel = 0; channel < 2; ++channel)
            write(block.audio[bus][channel], channelBytes);
    return {buffer.data(), length};
}
} // namespace vadezi
