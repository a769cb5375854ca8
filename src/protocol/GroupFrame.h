#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// The binary frames of a group connection: one frame per period carries blocks for several
// workers, and one frame brings back all their replies. Little-endian throughout.
//
//   request: u32 period, u32 count, then `count` entries of
//            u32 slot, u32 length, `length` bytes (a block frame as a worker's connection takes it)
//   reply:   u32 period, u32 count, then one entry per request entry, in the request's order:
//            u32 slot, u32 status, u32 length, `length` bytes (the worker's reply frame when the
//            status is ok; otherwise nothing)
namespace vadezi::group_frame
{
enum class SlotStatus : std::uint32_t
{
    ok = 0,
    // The worker did not reply within the group's time-out; its reply is dropped.
    late = 1,
    // The worker is still busy with a block of an earlier period: this one was not sent.
    busy = 2,
    // The worker has ended.
    ended = 3,
    // The block is larger than a slot holds: it was not sent.
    tooLarge = 4,
    // The worker has no plug-in yet: nothing was processed.
    noPlugin = 5,
};

std::string_view nameOf(SlotStatus status);

struct Entry
{
    std::uint32_t slot = 0;
    std::span<const std::uint8_t> block;
};

struct Request
{
    std::uint32_t period = 0;
    std::uint32_t count = 0;
};

// Reads a request frame into the first `count` of `entries` (sized by the caller and never
// grown here, so that the group's audio thread does not allocate). Throws std::runtime_error
// for a frame that ends early, carries bytes after its last entry, has more entries than
// `entries` holds, or names a slot of `slotCount` or more. The entries' blocks point into the
// frame.
Request readRequest(std::span<const std::uint8_t> frame, std::uint32_t slotCount,
                    std::vector<Entry>& entries);

// Builds a reply frame in a buffer that keeps its capacity from one period to the next.
class ReplyWriter
{
public:
    explicit ReplyWriter(std::vector<std::uint8_t>& buffer) : bytes(buffer) {}

    void begin(std::uint32_t period, std::uint32_t count);
    void add(std::uint32_t slot, SlotStatus status, std::span<const std::uint8_t> reply = {});
    std::span<const std::uint8_t> frame() const { return {bytes.data(), length}; }

private:
    void put(std::uint32_t value);

    std::vector<std::uint8_t>& bytes;
    std::size_t length = 0;
};
} // namespace vadezi::group_frame
