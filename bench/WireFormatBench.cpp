// Parsing plus serialising the largest block frame (4 buses x 4096 samples, 2048 MIDI events,
// 256 automations of 4096 ticks), measured against copying the same bytes with memcpy in the
// same run. The goal: at least half of memcpy's speed (ratio <= 2).
#include "worker/ShmMessage.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
// Appends the value's in-memory bytes in host byte order with no padding, so T must be trivially
// copyable. Callers spell out T where width matters: put<std::uint8_t>(frame, 3) adds one byte,
// while a bare 3 would deduce int and add four.
template<class T>
void put(std::vector<std::uint8_t>& bytes, T value)
{
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof value);
}

// Builds the frame field by field in the order the parser reads it, 4,345,884 bytes in all; the
// 256 automations take 16,400 bytes each and dominate.
std::vector<std::uint8_t> largestFrame()
{
    std::vector<std::uint8_t> frame;
    put<std::uint32_t>(frame, 1);
    for (int i = 0; i < 2048; ++i)
    {
        put<std::int32_t>(frame, i % 4096);
        put<std::uint8_t>(frame, 3);
        for (const std::uint8_t b : {std::uint8_t(0x90), std::uint8_t(i % 128), std::uint8_t(100)})
            put(frame, b);
    }
    // Sits where the next event's position would be, and so ends the event list.
    put<std::int32_t>(frame, -1);
    put<std::uint32_t>(frame, 256);
    put<std::uint32_t>(frame, 1);
    for (std::uint32_t a = 0; a < 256; ++a)
    {
        put(frame, a);
        put<std::int32_t>(frame, 0);
        put<std::uint32_t>(frame, 4096);
        for (int t = 0; t < 4096; ++t)
            put(frame, float(t) / 4096.0f);
        put<std::int32_t>(frame, -1);
    }
    put<std::uint32_t>(frame, 4);
    put<std::uint32_t>(frame, 4);
    put<std::uint32_t>(frame, 4096);
    for (int i = 0; i < 4 * 2 * 4096; ++i)
        put(frame, 0.5f);
    return frame;
}

// Times each call separately and takes the median, so a few interrupted runs don't shift the
// result. runs must be at least 1; with 200, index 100 picks the 101st smallest time.
template<class F>
double medianSeconds(F&& f, int runs)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        f();
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
    return times[std::size_t(runs / 2)];
}
} // namespace

int main()
{
    const auto frame = largestFrame();
    auto message = std::make_unique<vadezi::ShmMessage>();
    // Sized and zeroed before timing, so the first memcpy doesn't pay for allocation.
    std::vector<std::uint8_t> copy(frame.size());
    std::size_t replyBytes = 0;

    constexpr int runs = 200;
    const double parse = medianSeconds(
        [&] {
            vadezi::wire_to_shm(frame.data(), frame.size(), *message);
            replyBytes = vadezi::shm_to_wire(*message).size();
        },
        runs);
    const double memcpyTime = medianSeconds(
        [&] {
            std::memcpy(copy.data(), frame.data(), frame.size());
            // Tells the compiler the copied bytes may be read, otherwise it could drop the memcpy.
            asm volatile("" ::"r"(copy.data()) : "memory");
        },
        runs);

    std::printf("frame %zu bytes, reply %zu bytes\n", frame.size(), replyBytes);
    std::printf("parse + serialise: %.1f us (median of %d)\n", parse * 1e6, runs);
    std::printf("memcpy of the frame: %.1f us (median of %d)\n", memcpyTime * 1e6, runs);
    std::printf("ratio (goal <= 2.0): %.2f\n", parse / memcpyTime);
    return 0;
}
