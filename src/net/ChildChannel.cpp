#include "net/ChildChannel.h"

#include "platform/ChildChannelDirectory.h"
#include "platform/ProcessGuards.h"
#include "platform/SecureRandom.h"

#include <array>
#include <string_view>

namespace vadezi
{
namespace
{
// The message header and the eight-byte signals, as JUCE's child-process channel has them.
constexpr juce::uint32 magicHeader = 0x712baf04;
constexpr std::string_view startMessage{"__ipc_st"};
constexpr std::string_view killMessage{"__ipc_k_"};
constexpr std::string_view pingMessage{"__ipc_p_"};

constexpr int nameBytes = 8;

juce::MemoryBlock blockOf(std::string_view text)
{
    return {text.data(), text.size()};
}

bool matches(const juce::MemoryBlock& message, std::string_view text)
{
    return message.matches(text.data(), text.size());
}

std::string_view textOf(ChildChannel::Signal signal)
{
    return signal == ChildChannel::Signal::start ? startMessage : killMessage;
}
} // namespace

ChildChannel::ChildChannel(Callbacks channelCallbacks, int timeout)
    : juce::InterprocessConnection(false, magicHeader), juce::Thread("IPC ping"),
      callbacks(std::move(channelCallbacks)), timeoutMs(timeout <= 0 ? defaultTimeoutMs : timeout)
{
    pingReceived();
}

ChildChannel::~ChildChannel()
{
    // The pinging thread ends within a second, or once a write that cannot go through has
    // timed out.
    stopThread(-1);
    disconnect(-1, Notify::no);
    // JUCE waits for its threads by polling, which ThreadSanitizer cannot see; these pair with
    // the threads' last stores, so that their work is ordered before what follows for it too.
    [[maybe_unused]] const bool ended = pingingEnded.load(std::memory_order_acquire);
    [[maybe_unused]] const int delivered = deliveries.load(std::memory_order_acquire);
}

juce::String ChildChannel::makeName()
{
    std::array<std::uint8_t, nameBytes> bytes{};
    if (!platform::fillSecureRandom(bytes.data(), bytes.size()))
        return {};
    return "p" + juce::String::toHexString(bytes.data(), static_cast<int>(bytes.size()), 0);
}

std::optional<juce::String> ChildChannel::pathFor(const juce::String& name)
{
    // The name comes from a command line; it must not lead out of the directory.
    if (name.length() != 1 + 2 * nameBytes || !name.startsWithChar('p') ||
        !name.substring(1).containsOnly("0123456789abcdef"))
        return std::nullopt;
    const auto directory = platform::childChannelDirectory();
    if (!directory)
        return std::nullopt;
    return juce::String(*directory) + "/" + name;
}

bool ChildChannel::carries(const juce::MemoryBlock& message, Signal signal)
{
    return matches(message, textOf(signal));
}

bool ChildChannel::create(const juce::String& path)
{
    fifoPath = path;
    if (!createPipe(path, timeoutMs, true))
        return false;
    keepFifosFromChildren();
    return true;
}

bool ChildChannel::open(const juce::String& path)
{
    fifoPath = path;
    if (!connectToPipe(path, timeoutMs))
        return false;
    keepFifosFromChildren();
    return true;
}

void ChildChannel::keepFifosFromChildren()
{
    platform::keepFromChildren(
        {(fifoPath + "_in").toStdString(), (fifoPath + "_out").toStdString()});
}

bool ChildChannel::write(const juce::MemoryBlock& message)
{
    if (!sendMessage(message))
        return false;
    if (!fifosKept.exchange(true))
        keepFifosFromChildren();
    return true;
}

void ChildChannel::startPinging()
{
    startThread(Priority::low);
}

bool ChildChannel::send(const juce::MemoryBlock& message)
{
    return write(message);
}

bool ChildChannel::send(Signal signal)
{
    return write(blockOf(textOf(signal)));
}

void ChildChannel::connectionLost()
{
    callbacks.onLost();
    deliveries.fetch_add(1, std::memory_order_release);
}

void ChildChannel::messageReceived(const juce::MemoryBlock& message)
{
    pingReceived();
    if (!matches(message, pingMessage))
        callbacks.onMessage(message);
    deliveries.fetch_add(1, std::memory_order_release);
}

void ChildChannel::pingReceived()
{
    countdown = timeoutMs / 1000 + 1;
}

void ChildChannel::run()
{
    const auto ping = blockOf(pingMessage);
    while (!threadShouldExit())
    {
        // Reported here rather than through the message thread: the owner may be destroying
        // the channel on another thread, and only this thread's end is waited for. A child
        // whose message thread is stuck must still learn that its host is gone.
        if (--countdown <= 0 || !write(ping))
        {
            callbacks.onLost();
            break;
        }
        wait(1000);
    }
    pingingEnded.store(true, std::memory_order_release);
}
} // namespace vadezi
