/*
 * Checks the pair of named pipes that joins a coordinator to its child process. The coordinator
 * creates both FIFOs and the child opens them afterwards; from then on messages go both ways,
 * while pings tell each end that the other is alive. Messages are delivered on another thread, but
 * a loss through missed pings is reported in the message loop, so tests wait for the two in
 * different ways. Names and paths are checked too, since a channel may live only in a private
 * directory.
 */
#include "net/ChildChannel.h"

#include "../ScratchFolder.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace vadezi
{
namespace
{
using namespace std::chrono_literals;

bool exists(const juce::String& path)
{
    struct stat status
    {
    };
    // lstat neither opens the FIFO, which could block, nor follows a link, so a dangling link
    // counts as existing too.
    return ::lstat(path.toRawUTF8(), &status) == 0;
}

// What one end of a channel hears.
struct Inbox
{
    // The callbacks keep a pointer to this inbox, so it must outlive the channel. The tests
    // declare it first for that reason.
    ChildChannel::Callbacks callbacks()
    {
        return {[this](const juce::MemoryBlock& message) {
                    const std::lock_guard guard(lock);
                    messages.push_back(message.toString());
                    changed.notify_all();
                },
                [this] {
                    const std::lock_guard guard(lock);
                    lost = true;
                    changed.notify_all();
                }};
    }

    bool waitForMessages(std::size_t count)
    {
        std::unique_lock guard(lock);
        // The condition is tested before waiting, so messages that came earlier count. After five
        // seconds without enough of them the result is false.
        return changed.wait_for(guard, 5s, [&] { return messages.size() >= count; });
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<juce::String> messages;
    bool lost = false;
};

// Runs the message loop, where missed pings are reported, until the inbox hears of a loss or
// the time is up.
bool dispatchUntilLost(Inbox& inbox, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end)
    {
        // Runs before the lock is taken: the loss callback locks the same mutex from inside this
        // loop and would deadlock otherwise. Short slices let the function return soon after a
        // loss.
        juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
        const std::lock_guard guard(inbox.lock);
        if (inbox.lost)
            return true;
    }
    return false;
}

TEST(ChildChannel, MakesItsFifosExclusively)
{
    const ScratchFolder scratch;
    const juce::String path = scratch.path + "/p0123456789abcdef";
    // Each name is occupied in turn, so creation has to fail cleanly whichever of the two FIFOs is
    // in the way.
    for (const auto* end : {"_in", "_out"})
    {
        SCOPED_TRACE(end);
        const auto planted = path + end;
        ASSERT_EQ(::mkfifo(planted.toRawUTF8(), 0666), 0);
        Inbox inbox;
        {
            ChildChannel channel(inbox.callbacks(), 1000);
            EXPECT_FALSE(channel.create(path));
        }
        // The FIFO found there stays, the one made meanwhile is gone.
        EXPECT_TRUE(exists(planted));
        EXPECT_FALSE(exists(path + (juce::String(end) == "_in" ? "_out" : "_in")));
        ::unlink(planted.toRawUTF8());
    }
}

TEST(ChildChannel, CarriesMessagesBothWaysWithoutThePingsAndRemovesItsFifos)
{
    const ScratchFolder scratch;
    const juce::String path = scratch.path + "/p0123456789abcdef";
    Inbox coordinatorInbox;
    Inbox childInbox;
    {
        ChildChannel coordinator(coordinatorInbox.callbacks(), 2000);
        // Must come before the child's open, as this call makes the FIFOs.
        ASSERT_TRUE(coordinator.create(path));
        ChildChannel child(childInbox.callbacks(), 2000);
        ASSERT_TRUE(child.open(path));
        coordinator.startPinging();
        child.startPinging();

        ASSERT_TRUE(coordinator.send(juce::MemoryBlock("down", 4)));
        ASSERT_TRUE(child.send(juce::MemoryBlock("up", 2)));
        ASSERT_TRUE(childInbox.waitForMessages(1));
        ASSERT_TRUE(coordinatorInbox.waitForMessages(1));

        // Pings go both ways every second and keep the channel alive past its timeout.
        EXPECT_FALSE(dispatchUntilLost(coordinatorInbox, 3000ms));
        EXPECT_FALSE(dispatchUntilLost(childInbox, 100ms));
        // Compared as a whole list, so a ping handed on as a message would show up here.
        EXPECT_EQ(coordinatorInbox.messages, std::vector<juce::String>{"up"});
        EXPECT_EQ(childInbox.messages, std::vector<juce::String>{"down"});
    }
    EXPECT_FALSE(exists(path + "_in"));
    EXPECT_FALSE(exists(path + "_out"));
}

TEST(ChildChannel, ReportsAnOtherEndThatStopsPingingLost)
{
    const ScratchFolder scratch;
    const juce::String path = scratch.path + "/p0123456789abcdef";
    Inbox coordinatorInbox;
    Inbox childInbox;
    ChildChannel coordinator(coordinatorInbox.callbacks(), 1000);
    ASSERT_TRUE(coordinator.create(path));
    ChildChannel child(childInbox.callbacks(), 1000);
    ASSERT_TRUE(child.open(path));
    // The child never starts its own pings, so the coordinator hears nothing and gives up after
    // about 1000 ms, well inside the five seconds allowed.
    coordinator.startPinging();

    EXPECT_TRUE(dispatchUntilLost(coordinatorInbox, 5s));
}

TEST(ChildChannel, FindsItsFifosOnlyInThePrivateDirectory)
{
    const ScratchFolder scratch;
    // Puts the private directory inside the scratch folder, away from the real one of the user
    // running the test.
    const ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", scratch.path.c_str());

    const auto name = ChildChannel::makeName();
    EXPECT_NE(name, ChildChannel::makeName());
    EXPECT_EQ(ChildChannel::pathFor(name), juce::String(scratch.path) + "/nimbrel-vadezi/" + name);
    // A good name is 'p' and exactly 16 lower-case hexadecimal digits. The rows include path
    // separators, 15 and 17 digits, another first letter and upper case; refusing separators keeps
    // a name from leading out of the directory.
    for (const auto* wrong : {"", "../p0123456789abcdef", "p0123456789/abcdef", "p0123456789abcde",
                              "p0123456789abcdef0", "q0123456789abcdef", "p0123456789ABCDEF"})
    {
        SCOPED_TRACE(wrong);
        EXPECT_EQ(ChildChannel::pathFor(wrong), std::nullopt);
    }
    // A directory that others may enter is refused at both ends.
    ::chmod((scratch.path + "/nimbrel-vadezi").c_str(), 0755);
    // The same name resolved before, so only the directory's new mode 0755 can be the reason for
    // the refusal.
    EXPECT_EQ(ChildChannel::pathFor(name), std::nullopt);
}
} // namespace
} // namespace vadezi
