#include "net/ChildChannel.h"

#include "platform/ChildChannelDirectory.h"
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
// A message larger than this can only be a damaged header: nothing we send comes near it.
constexpr juce::uint32 largestMessage = 1U << 30;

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
    : juce::Thread("IPC ping"), callbacks(std::move(channelCallbacks)),
      timeoutMs(timeout <= 0 ? defaultTimeoutMs : timeout)
{
    pingReceived();
}

ChildChannel::~ChildChannel()
{
    // The pinging thread ends within a second, or once a write that cannot go through has
    // timed out.
    stopThread(-1);
    // JUCE waits for its thread by polling, which ThreadSanitizer cannot see; this pairs with
    // the pinging thread's last store, so that its work is ordered before what follows.
    [[maybe_unused]] const bool ended = pingingEnded.load(std::memory_order_acquire);
    fifos.stop();
    if (reader.joinable())
        reader.join();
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
    if (!fifos.create(path.toStdString()))
        return false;
    startReading();
    return true;
}

bool ChildChannel::open(const juce::String& path)
{
    if (!fifos.open(path.toStdString()))
        return false;
    startReading();
    return true;
}

void ChildChannel::startReading()
{
    reader = std::thread([this] {
        juce::Thread::setCurrentThreadName("Channel reader");
        readMessages();
    });
}

void ChildChannel::readMessages()
{
    // Fills `size` bytes, or says that the FIFO was stopped or failed.
    const auto readAll = [this](void* destination, std::size_t size) {
        auto* bytes = static_cast<std::byte*>(destination);
        while (size > 0)
        {
            const auto count = fifos.read(bytes, size);
            if (count == 0)
                return false;
            bytes += count;
            size -= count;
        }
        return true;
    };
    for (;;)
    {
        std::array<juce::uint32, 2> header{};
        if (!readAll(header.data(), sizeof header))
            return;
        const auto magic = juce::ByteOrder::swapIfBigEndian(header[0]);
        const auto size = juce::ByteOrder::swapIfBigEndian(header[1]);
        if (magic != magicHeader || size > largestMessage)
        {
            callbacks.onLost();
            return;
        }
        juce::MemoryBlock message(size);
        if (size > 0 && !readAll(message.getData(), size))
            return;
        messageReceived(message);
    }
}

juce::MemoryBlock ChildChannel::frameOf(const juce::MemoryBlock& message)
{
    juce::MemoryBlock frame(sizeof(juce::uint32) * 2 + message.getSize());
    const std::array<juce::uint32, 2> header{
        juce::ByteOrder::swapIfBigEndian(magicHeader),
        juce::ByteOrder::swapIfBigEndian(static_cast<juce::uint32>(message.getSize()))};
    frame.copyFrom(header.data(), 0, sizeof header);
    frame.copyFrom(message.getData(), sizeof header, message.getSize());
    return frame;
}

bool ChildChannel::write(const juce::MemoryBlock& message)
{
    const auto frame = frameOf(message);
    return fifos.write(static_cast<const std::byte*>(frame.getData()), frame.getSize(), timeoutMs);
}

bool ChildChannel::sendOnFatalSignal(const juce::MemoryBlock& message, std::size_t digitsAt)
{
    const auto frame = frameOf(message);
    return fifos.reportFatalSignals(static_cast<const std::byte*>(frame.getData()),
                                    frame.getSize(), sizeof(juce::uint32) * 2 + digitsAt);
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

bool ChildChannel::waitForPeer(const std::function<bool()>& stillThere)
{
    return fifos.waitForReader(timeoutMs, stillThere);
}

void ChildChannel::messageReceived(const juce::MemoryBlock& message)
{
    pingReceived();
    if (!matches(message, pingMessage))
        callbacks.onMessage(message);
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
