/*
 * Reads group request frames and writes group reply frames. readRequest() steps through a frame
 * with a running offset, checks every read against the bytes left and hands out views, so the
 * frame must outlive the entries. ReplyWriter appends at a logical length inside a buffer that
 * grows but does not shrink. begin() rewinds that length, and add() must then run once per entry
 * announced in the count.
 */
#include "protocol/GroupFrame.h"

#include <cstring>
#include <stdexcept>

namespace vadezi::group_frame
{
namespace
{
std::uint32_t u32At(std::span<const std::uint8_t> frame, std::size_t at)
{
    if (frame.size() < at + 4)
        throw std::runtime_error("group frame too short");
    std::uint32_t value = 0;
    // Copied rather than cast, because a field that follows a block of odd length is not aligned.
    std::memcpy(&value, frame.data() + at, 4);
    return value;
}
} // namespace

std::string_view nameOf(SlotStatus status)
{
    switch (status)
    {
    case SlotStatus::ok:
        return "ok";
    case SlotStatus::late:
        return "late";
    case SlotStatus::busy:
        return "busy";
    case SlotStatus::ended:
        return "ended";
    case SlotStatus::tooLarge:
        return "tooLarge";
    case SlotStatus::noPlugin:
        return "noPlugin";
    }
    return "unknown";
}

Request readRequest(std::span<const std::uint8_t> frame, std::uint32_t slotCount,
                    std::vector<Entry>& entries)
{
    const auto period = u32At(frame, 0);
    const auto count = u32At(frame, 4);
    if (count > entries.size())
        throw std::runtime_error("group frame has more entries than the group has slots");
    std::size_t at = 8;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        const auto slot = u32At(frame, at);
        const auto length = u32At(frame, at + 4);
        at += 8;
        if (slot >= slotCount)
            throw std::runtime_error("group frame names a slot the group does not have");
        // Reading the length field proved that the frame reaches at least to the new offset, so
        // this subtraction cannot wrap. Zero bytes left with length 0 is a valid empty block.
        if (frame.size() - at < length)
            throw std::runtime_error("group frame too short");
        entries[i] = {slot, frame.subspan(at, length)};
        at += length;
    }
    if (at != frame.size())
        throw std::runtime_error("group frame has bytes after its last entry");
    return {period, count};
}

void ReplyWriter::begin(std::uint32_t period, std::uint32_t count)
{
    length = 0;
    put(period);
    put(count);
}

void ReplyWriter::add(std::uint32_t slot, SlotStatus status, std::span<const std::uint8_t> reply)
{
    put(slot);
    put(static_cast<std::uint32_t>(status));
    put(static_cast<std::uint32_t>(reply.size()));
    if (bytes.size() < length + reply.size())
        bytes.resize(length + reply.size());
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!reply.empty())
        std::memcpy(bytes.data() + length, reply.data(), reply.size());
    length += reply.size();
}

void ReplyWriter::put(std::uint32_t value)
{
    if (bytes.size() < length + 4)
        bytes.resize(length + 4);
    std::memcpy(bytes.data() + length, &value, 4);
    length += 4;
}
} // namespace vadezi::group_frame
