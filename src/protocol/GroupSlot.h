#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vadezi
{
// One member's part of a group's shared memory: the block frame the group hands a worker and
// the worker's reply frame. The group writes a request, then stores its number; the worker
// writes its reply, then stores that number as the reply's. Release and acquire make each
// side see the other's bytes complete, with no lock on either side. A slot whose reply number
// lags its request number is still busy with that request.
struct GroupSlot
{
    // A block frame of 4096 samples on four stereo buses is 128 KiB; the rest leaves room for
    // MIDI and automation. A larger request is refused for its slot, not sent.
    static constexpr std::size_t requestCapacity = std::size_t(1) << 20;
    // The largest reply: four stereo buses of 4096 samples and a full list of MIDI events.
    static constexpr std::size_t replyCapacity = std::size_t(256) << 10;

    enum Status : std::uint32_t
    {
        processed = 0,
        // The worker has no plug-in yet: nothing was processed.
        noPlugin = 1
    };

    std::atomic<std::uint32_t> requestNumber{0};
    std::uint32_t requestLength = 0;
    std::atomic<std::uint32_t> replyNumber{0};
    std::uint32_t replyLength = 0;
    std::uint32_t replyStatus = processed;
    // Set by the worker once it serves the slot.
    std::atomic<std::uint32_t> joined{0};
    alignas(64) std::uint8_t request[requestCapacity];
    alignas(64) std::uint8_t reply[replyCapacity];
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free,
              "slots are shared between processes, which only lock-free atomics allow");

// Slots lie this far apart in the shared memory, page-aligned so that a worker maps its own
// slot alone.
inline constexpr std::size_t groupSlotStride = (sizeof(GroupSlot) + 4095) / 4096 * 4096;
} // namespace vadezi
