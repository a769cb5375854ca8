#pragma once

#include "platform/FifoPair.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

namespace vadezi
{
// One end of the channel between the host and one of its child processes: messages framed as
// JUCE's InterprocessConnection frames them (a magic number, the size, the bytes) over a pair of
// FIFOs in the user's private channel directory (platform::FifoPair, whose reads sleep until
// something comes). Each end pings the other every second; an end that hears nothing for the
// timeout, or cannot write, reports the channel lost.
class ChildChannel final : private juce::Thread
{
public:
    struct Callbacks
    {
        // Every message but the pings, on the channel's reading thread.
        std::function<void(const juce::MemoryBlock&)> onMessage;
        // On the pinging thread after missed pings or a failed ping, on the reading thread when
        // the FIFOs fail; never once the destructor has returned, which waits for both. It may
        // come more than once, and must not destroy the channel.
        std::function<void()> onLost;
    };

    // The coordinator's first message to its child and its last.
    enum class Signal
    {
        start,
        kill
    };

    static constexpr int defaultTimeoutMs = 8000;

    // A timeout of 0 or less means defaultTimeoutMs.
    ChildChannel(Callbacks callbacks, int timeoutMs);
    // Closes the channel, waiting for any report under way; the end that made the FIFOs
    // removes them.
    ~ChildChannel() override;

    // A new random channel name, as a child's command line carries it; empty when the system's
    // random source fails.
    static juce::String makeName();
    // Where both ends find a channel's FIFOs, the path that "_in" and "_out" are added to: the
    // name in the private channel directory. Nothing when the directory is refused or the name
    // is not one that makeName gives.
    static std::optional<juce::String> pathFor(const juce::String& name);
    static bool carries(const juce::MemoryBlock& message, Signal signal);

    // The coordinator's end: makes both FIFOs, failing when either exists already.
    bool create(const juce::String& path);
    // The child's end: opens the FIFOs that the coordinator made.
    bool open(const juce::String& path);

    void startPinging();
    bool send(const juce::MemoryBlock& message);
    // From now on a fatal signal sends `message` as this end's last, with the signal's number
    // as two decimal digits at `digitsAt` (see platform::reportFatalSignalsTo). False before
    // the first message has been sent.
    bool sendOnFatalSignal(const juce::MemoryBlock& message, std::size_t digitsAt);
    bool send(Signal signal);
    // Waits, within the timeout, until the other end has opened the channel; false at once
    // when `stillThere` (asked every 10 ms) says it has gone.
    bool waitForPeer(const std::function<bool()>& stillThere);

private:
    void readMessages();
    void messageReceived(const juce::MemoryBlock& message);
    void run() override;
    void pingReceived();
    bool write(const juce::MemoryBlock& message);
    static juce::MemoryBlock frameOf(const juce::MemoryBlock& message);
    void startReading();

    Callbacks callbacks;
    const int timeoutMs;
    platform::FifoPair fifos;
    std::thread reader;
    // Stored last by the pinging thread.
    std::atomic<bool> pingingEnded{false};
    // Seconds left until the other end counts as gone.
    std::atomic<int> countdown;
};
} // namespace vadezi
