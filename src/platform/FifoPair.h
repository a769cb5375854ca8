#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace vadezi::platform
{
// Both directions between two processes over a pair of FIFOs, "<path>_in" and "<path>_out": the
// end that makes them reads the first and writes the second, the other end the reverse. A read
// sleeps until bytes come or stop() is called, without waking in between: JUCE's named pipes
// look for input every 30 ms, which kept every idle process of ours awake 33 times a second
// for each channel end (bench/idle.js). Descriptors are never inherited by programs either end
// starts.
class FifoPair final
{
public:
    FifoPair();
    // Stops and closes; the end that made the FIFOs removes them.
    ~FifoPair();
    FifoPair(const FifoPair&) = delete;
    FifoPair& operator=(const FifoPair&) = delete;

    // Makes both FIFOs (mode 0600), failing when either exists already; then opens the reading
    // end. Nothing made is left behind on failure.
    bool create(const std::string& path);
    // Opens the reading end of FIFOs that the other end made.
    bool open(const std::string& path);

    // Waits for bytes and reads at most `size` of them: the count, or 0 once stop() has been
    // called or the FIFO fails. One reading thread.
    std::size_t read(std::byte* buffer, std::size_t size);
    // Writes every byte, waiting at most `timeoutMs` in all for the other end to open its
    // reading end and for room in the FIFO. Any thread; writes do not interleave.
    bool write(const std::byte* data, std::size_t size, int timeoutMs);
    // Waits at most `timeoutMs` for the other end to open its reading end, and no longer than
    // `stillThere` holds (asked every 10 ms): a child that dies while it starts is not waited
    // for. Any thread.
    bool waitForReader(int timeoutMs, const std::function<bool()>& stillThere);
    // Ends a waiting read and every later one. Any thread.
    void stop();
    // Has the fatal-signal handler write `frame` (see platform::reportFatalSignalsTo) to the
    // other end, until this object goes. False before the first write has opened the writing
    // end.
    bool reportFatalSignals(const std::byte* frame, std::size_t size, std::size_t digitsAt);

private:
    bool openReadingEnd(const std::string& fifo);
    // With writeLock held.
    bool openWritingEnd(std::chrono::steady_clock::time_point deadline,
                        const std::function<bool()>& stillThere);

    std::string madePath;
    std::string writePath;
    int readFd = -1;
    // A writer of our own on the FIFO we read: without one, a reader sees the FIFO end whenever
    // the other end has not opened it yet or has closed it, and poll would never sleep.
    int ownWriterFd = -1;
    int stopFd = -1;
    std::mutex writeLock;
    int writeFd = -1;
    bool reportsFatalSignals = false;
};
} // namespace vadezi::platform
