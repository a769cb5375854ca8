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
    cancelPendingUpdate();
    stopThread(10000);
    disconnect(-1, Notify::no);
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
    return createPipe(path, timeoutMs, true);
}

bool ChildChannel::open(const juce::String& path)
{
    return connectToPipe(path, timeoutMs);
}

void ChildChannel::startPinging()
{
    startThread(Priority::low);
}

bool ChildChannel::send(const juce::MemoryBlock& message)
{
    return sendMessage(message);
}

bool ChildChannel::send(Signal signal)
{
    return sendMessage(blockOf(textOf(signal)));
}

void ChildChannel::reportLost()
{
    triggerAsyncUpdate();
}

void ChildChannel::connectionLost()
{
    callbacks.onLost();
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
        if (--countdown <= 0 || !sendMessage(ping))
        {
            triggerAsyncUpdate();
            return;
        }
        wait(1000);
    }
}

void ChildChannel::handleAsyncUpdate()
{
    callbacks.onLost();
}
} // namespace vadezi
