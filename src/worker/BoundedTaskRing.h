#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <utility>

namespace vadezi
{
// A bounded multi-producer multi-consumer ring without locks. Each slot carries a sequence
// number saying for which lap it is free (== ticket) or full (== ticket + 1); producers and
// consumers take tickets by atomically advancing their index. A producer that finds the ring
// full is told so at once and decides itself whether to drop its item or to try again, so it
// never waits on a lock that the consuming (realtime) thread could hold.
template<class T, std::size_t Capacity>
class BoundedTaskRing
{
public:
    BoundedTaskRing()
    {
        for (std::size_t i = 0; i < Capacity; ++i)
            slots[i].sequence.store(i, std::memory_order_relaxed);
    }

    // Adds the item unless the ring is full.
    bool tryPush(T& item)
    {
        auto ticket = writeIndex.load(std::memory_order_relaxed);
        for (;;)
        {
            auto& slot = slots[ticket % Capacity];
            const auto sequence = slot.sequence.load(std::memory_order_acquire);
            if (sequence == ticket)
            {
                if (writeIndex.compare_exchange_weak(ticket, ticket + 1, std::memory_order_relaxed))
                {
                    slot.item = std::move(item);
                    slot.sequence.store(ticket + 1, std::memory_order_release);
                    return true;
                }
            }
            else if (sequence < ticket)
                return false;
            else
                ticket = writeIndex.load(std::memory_order_relaxed);
        }
    }

    // Takes the oldest item, if the ring holds a complete one.
    bool tryPop(T& item)
    {
        auto ticket = readIndex.load(std::memory_order_relaxed);
        for (;;)
        {
            auto& slot = slots[ticket % Capacity];
            const auto sequence = slot.sequence.load(std::memory_order_acquire);
            if (sequence == ticket + 1)
            {
                if (readIndex.compare_exchange_weak(ticket, ticket + 1, std::memory_order_relaxed))
                {
                    item = std::move(slot.item);
                    slot.sequence.store(ticket + Capacity, std::memory_order_release);
                    return true;
                }
            }
            else if (sequence < ticket + 1)
                return false;
            else
                ticket = readIndex.load(std::memory_order_relaxed);
        }
    }

private:
    struct alignas(64) Slot
    {
        std::atomic<std::size_t> sequence;
        T item{};
    };

    std::array<Slot, Capacity> slots;
    alignas(64) std::atomic<std::size_t> writeIndex{0};
    alignas(64) std::atomic<std::size_t> readIndex{0};
};
} // namespace vadezi
