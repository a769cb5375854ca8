#pragma once

#include "net/WebsocketServer.h"
#include "platform/SharedMemory.h"
#include "protocol/ChannelMessages.h"
#include "protocol/GroupFrame.h"
#include "protocol/GroupSlot.h"

#include <juce_core/juce_core.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <vector>

namespace vadezi
{
// Several workers driven by one connection: each frame carries a block for some of them and
// is answered with all their replies (protocol/GroupFrame.h), so that a web page sends one
// WebSocket message per period, however many plug-ins it plays. Each worker keeps its own
// process and connection and serves a slot of the group's shared memory beside it
// (worker/GroupMembership.h). A worker that ends, or does not reply within the group's
// time-out, costs its own slot that period and no other.
//
// The group's thread asks for realtime scheduling like a worker's, serves the one connection
// that presents the group's token, and waits for replies in poll, with every waited-for
// worker's pidfd beside the FIFO the workers wake it through: a worker that dies is known at
// once, not at the time-out.
class WorkerGroup final : public juce::Thread, private WebsocketHandler
{
public:
    static constexpr std::size_t maxSlots = 128;
    static constexpr double minTimeoutMs = 0.1;
    static constexpr double maxTimeoutMs = 1000.0;
    static constexpr double defaultTimeoutMs = 20.0;
    // How long the members have to take their slots, and the web app to connect.
    static constexpr auto joinLimit = std::chrono::seconds(5);
    static constexpr auto connectLimit = std::chrono::seconds(10);

    struct Callbacks
    {
        // Every member serves its slot and the group listens: the web app's reply.
        std::function<void(int port, const std::string& token)> onReady;
        // The group could not be formed; no onReady came.
        std::function<void(const std::string& error)> onFailed;
        // The thread has ended, after onReady or onFailed: the group can be destroyed.
        std::function<void(WorkerGroup*)> onEnded;
    };

    // Makes the shared memory and the FIFOs in `directory` for one slot per member, given as
    // a pidfd of each member's process (the group closes them). Throws std::system_error.
    WorkerGroup(const std::string& directory, std::vector<int> memberProcesses,
                std::chrono::nanoseconds timeout, Callbacks callbacks);
    // Stops the thread and waits for it.
    ~WorkerGroup() override;

    // What a member needs to serve slot `slot`.
    channel::GroupJoin joinFor(std::size_t slot) const;

    void run() override;
    // Any thread.
    void requestStop();

private:
    struct Member
    {
        GroupSlot* slot = nullptr;
        int process = -1;
        int wakeFd = -1;
        std::uint32_t number = 0;
        bool ended = false;
        bool sent = false;
    };

    bool awaitMembers();
    void removeFiles();
    void runPeriod(std::span<const std::uint8_t> frame, WebsocketConnection& to);
    // Waits until every sent slot has replied or ended, or until the deadline.
    void gather(std::chrono::steady_clock::time_point deadline);

    bool admits(const std::string& peerAddress, int peerPort, int localPort) override;
    UpgradeDecision onUpgrade(const Request& request) override;
    void onOpen(WebsocketConnection& connection) override;
    void onMessage(WebsocketConnection& connection, std::string_view message, bool binary) override;
    void onClose(WebsocketConnection& connection) override;
    void closeEverything();

    const std::string basePath;
    const std::chrono::nanoseconds timeout;
    const std::string token;
    Callbacks callbacks;
    std::unique_ptr<platform::SharedMemory> memory;
    std::vector<Member> members;
    int doneFd = -1;
    std::vector<std::string> files;

    // The audio path's working storage, sized once.
    std::vector<group_frame::Entry> entries;
    std::vector<group_frame::SlotStatus> statuses;
    std::vector<pollfd> waits;
    std::vector<std::size_t> waitingMembers;
    std::vector<std::uint8_t> replyBuffer;

    boost::asio::io_context loop;
    WebsocketServer server{loop, *this};
    boost::asio::steady_timer connectTimer{loop};
    std::mutex stateLock;
    bool stopRequested = false;
    bool serving = false;
    WebsocketConnection* connection = nullptr;
};
} // namespace vadezi
