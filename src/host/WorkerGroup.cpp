/*
 * Lets one WebSocket connection drive several worker processes together, one binary frame per
 * period. The constructor creates the shared memory, with a slot for each member, and the FIFOs
 * that wake the members and the group. The group's thread then waits until the members have
 * joined, listens on a port and runs the connection's loop. For each frame it copies the blocks
 * into the slots, wakes those members, waits for their replies until a deadline and sends back one
 * frame with a status per block. Request and reply numbers in the slots tell whether a member has
 * caught up.
 */
#include "host/WorkerGroup.h"

#include "base/Log.h"
#include "net/PeerVerification.h"
#include "platform/RealtimeScheduling.h"
#include "platform/SecureRandom.h"
#include "platform/WakeFifo.h"
#include "protocol/ControlMessages.h"
#include "protocol/JsonCodec.h"

#include <boost/asio/post.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vadezi
{
using namespace protocol;

namespace
{
// As the workers' audio threads: the group waits on them, not they on it.
constexpr int realtimePriority = 5;
// With every port taken, run tries again about 500 times. That can succeed because a group frees
// its port once its connection has come.
constexpr auto portRetryPeriod = std::chrono::milliseconds(20);
constexpr auto portWaitLimit = std::chrono::seconds(10);

// A name is "g" and 32 hexadecimal digits, two per byte: 0xa7 gives "a7". Without secure random
// bytes it throws rather than use a predictable path.
std::string randomName()
{
    std::array<std::uint8_t, 16> bytes{};
    if (!platform::fillSecureRandom(bytes.data(), bytes.size()))
        throw std::system_error(EIO, std::generic_category(), "random name");
    static constexpr char digits[] = "0123456789abcdef";
    std::string name = "g";
    for (const auto byte : bytes)
    {
        name += digits[byte >> 4];
        name += digits[byte & 15];
    }
    return name;
}

// Splits off whole seconds, since ppoll rejects a nanosecond part of a second or more: 1.5 s
// becomes {1, 500000000}. Callers pass positive durations only.
timespec toTimespec(std::chrono::nanoseconds duration)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    return {static_cast<time_t>(seconds.count()),
            static_cast<long>((duration - seconds).count())};
}
} // namespace

WorkerGroup::WorkerGroup(const std::string& directory, std::vector<int> memberProcesses,
                         std::chrono::nanoseconds slotTimeout, Callbacks groupCallbacks)
    : juce::Thread("Group server"),
      basePath(directory + "/" + randomName()),
      timeout(slotTimeout),
      token(generateBearerToken()),
      callbacks(std::move(groupCallbacks)),
      members(memberProcesses.size())
{
    for (std::size_t i = 0; i < members.size(); ++i)
        members[i].process = memberProcesses[i];
    try
    {
        // Each path is listed before its file is made, so that removeFiles also covers a file
        // whose creation failed; unlinking a missing path does no harm.
        files.push_back(basePath + ".shm");
        memory = platform::SharedMemory::create(files.back(), members.size() * groupSlotStride);
        for (std::size_t i = 0; i < members.size(); ++i)
        {
            members[i].slot = new (memory->data() + i * groupSlotStride) GroupSlot;
            files.push_back(basePath + "_w" + std::to_string(i));
            platform::wake_fifo::make(files.back());
            members[i].wakeFd = platform::wake_fifo::open(files.back());
        }
        files.push_back(basePath + "_done");
        platform::wake_fifo::make(files.back());
        doneFd = platform::wake_fifo::open(files.back());
    }
    catch (...)
    {
        // A constructor that throws runs no destructor, so the descriptors taken over from the
        // caller are closed here. The done FIFO is opened last and so cannot be open yet.
        for (const auto& member : members)
        {
            ::close(member.process);
            if (member.wakeFd >= 0)
                ::close(member.wakeFd);
        }
        removeFiles();
        throw;
    }
    entries.resize(members.size());
    statuses.resize(members.size());
    // Room for the done FIFO and every member, so that filling these lists during a period
    // allocates nothing.
    waits.reserve(members.size() + 1);
    waitingMembers.reserve(members.size());
}

WorkerGroup::~WorkerGroup()
{
    try
    {
        requestStop();
    }
    catch (const std::exception&)
    {
        // Posting fails only for want of memory: the loop is then stopped where it stands.
        loop.stop();
    }
    // The thread polls the descriptors and reads the slots until it returns, so nothing may be
    // closed before.
    waitForThreadToExit(-1);
    for (const auto& member : members)
    {
        ::close(member.process);
        ::close(member.wakeFd);
    }
    if (doneFd >= 0)
        ::close(doneFd);
    removeFiles();
}

// Repeats the constructor's layout, and the two must change together: slot 2 lies at 2 *
// groupSlotStride and is woken through the path ending in "_w2".
channel::GroupJoin WorkerGroup::joinFor(std::size_t slot) const
{
    return {static_cast<int>(slot), basePath + ".shm", slot * groupSlotStride,
            basePath + "_w" + std::to_string(slot), basePath + "_done"};
}

void WorkerGroup::removeFiles()
{
    for (const auto& file : files)
        ::unlink(file.c_str());
    // The emptied list makes the destructor's call do nothing when run has already removed the
    // files.
    files.clear();
}

void WorkerGroup::requestStop()
{
    // The lock leaves no gap between run's check and its start of serving: either run sees the
    // flag before it listens, or serving is set and the close is posted. A close posted before
    // loop.run begins waits in the loop until then.
    const std::lock_guard guard(stateLock);
    stopRequested = true;
    if (serving)
        boost::asio::post(loop, [this] { closeEverything(); });
}

void WorkerGroup::run()
{
    logLine("Group of ", members.size(), ": ",
            platform::describeRealtimeGrant(platform::makeCurrentThreadRealtime(realtimePriority)));
    const bool joined = awaitMembers();
    // Every member has opened what it needs, or never will: the paths have served their turn.
    removeFiles();
    if (!joined)
    {
        callbacks.onFailed(std::string(errors::groupNotJoined));
        callbacks.onEnded(this);
        return;
    }

    const auto range = WebsocketServer::portRange({9020, 9049}, "VADEZI_TEST_WORKER_PORTS");
    const auto giveUpAt = std::chrono::steady_clock::now() + portWaitLimit;
    for (;;)
    {
        {
            // Held from the check of the flag until serving is set, as requestStop relies on it;
            // onReady is therefore called with the lock held.
            const std::lock_guard guard(stateLock);
            if (stopRequested)
                break;
            if (const auto port = server.listen(range))
            {
                serving = true;
                callbacks.onReady(*port, token);
                break;
            }
        }
        if (std::chrono::steady_clock::now() >= giveUpAt)
            break;
        std::this_thread::sleep_for(portRetryPeriod);
    }
    if (!serving)
    {
        callbacks.onFailed(std::string(errors::noFreePort));
        callbacks.onEnded(this);
        return;
    }

    // A group whose web app never comes ends, as an unused worker does.
    connectTimer.expires_after(connectLimit);
    // Cancelling the timer cannot recall a handler that is already queued without an error, hence
    // the second check, for a connection.
    connectTimer.async_wait([this](const boost::system::error_code& error) {
        if (!error && connection == nullptr)
        {
            logLine("No connection to the group came; ending it");
            closeEverything();
        }
    });
    try
    {
        loop.run();
    }
    catch (const std::exception& error)
    {
        logLine("Group ended: ", escapeForLog(error.what()));
    }
    callbacks.onEnded(this);
}

// Returns true once every slot's joined flag is set; one member that ends first, a stop request or
// the time limit fails the whole group. Only members still missing are polled for their end, from
// index 1 on, as index 0 is the done FIFO.
bool WorkerGroup::awaitMembers()
{
    const auto deadline = std::chrono::steady_clock::now() + joinLimit;
    for (;;)
    {
        bool all = true;
        waits.clear();
        waits.push_back({doneFd, POLLIN, 0});
        for (const auto& member : members)
        {
            if (member.slot->joined.load(std::memory_order_acquire) == 0)
            {
                all = false;
                waits.push_back({member.process, POLLIN, 0});
            }
        }
        if (all)
            return true;
        {
            const std::lock_guard guard(stateLock);
            if (stopRequested)
                return false;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero())
            return false;
        // In short steps, so that a stop request is seen soon.
        const auto step = toTimespec(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100)));
        if (::ppoll(waits.data(), waits.size(), &step, nullptr) < 0 && errno != EINTR)
            return false;
        for (std::size_t i = 1; i < waits.size(); ++i)
            if (waits[i].revents != 0)
                return false; // a member ended before it took its slot
        // Undrained, the FIFO would stay readable and each further ppoll would return at once. The
        // wake itself proves nothing; the loop reads the flags again.
        platform::wake_fifo::drain(doneFd);
    }
}

bool WorkerGroup::admits(const std::string& peerAddress, int peerPort, int localPort)
{
    return isSameUserPeer(peerAddress, peerPort, localPort);
}

WebsocketHandler::UpgradeDecision WorkerGroup::onUpgrade(const Request& request)
{
    return requireBearerToken(request, token);
}

void WorkerGroup::onOpen(WebsocketConnection& opened)
{
    const std::lock_guard guard(stateLock);
    // One connection per group, as per worker.
    if (stopRequested || connection != nullptr || !opened.isAdmitted())
    {
        opened.refuse();
        return;
    }
    // From here on onMessage and onClose act for this connection alone; events of refused ones are
    // ignored.
    connection = &opened;
    server.stopListening();
    connectTimer.cancel();
}

void WorkerGroup::onMessage(WebsocketConnection& from, std::string_view message, bool binary)
{
    if (&from != connection)
        return;
    try
    {
        if (!binary)
            throw std::runtime_error(std::string(errors::groupTakesBlocksOnly));
        runPeriod({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()}, from);
    }
    catch (const std::exception& error)
    {
        // A bad frame costs an error reply, not the connection: the next frame is handled as
        // usual.
        from.send(encodeMessage(ErrorMessage{error.what()}), WebsocketConnection::Opcode::text);
    }
}

void WorkerGroup::onClose(WebsocketConnection& closed)
{
    if (&closed == connection)
    {
        // Cleared first, so that closeEverything does not abort a connection that is already
        // closing.
        connection = nullptr;
        closeEverything();
    }
}

// Runs on the loop's thread. It takes away what keeps the loop busy, the listener, the timer and
// the connection, so that loop.run can return.
void WorkerGroup::closeEverything()
{
    const std::lock_guard guard(stateLock);
    stopRequested = true;
    server.stopListening();
    connectTimer.cancel();
    if (connection != nullptr)
    {
        connection->abort();
        connection = nullptr;
    }
}

// A member is free when its slot's replyNumber equals member.number. Say request 7 is out and the
// reply number is still 6 at the deadline: the block is reported late, and later frames get busy
// for that slot without waiting for it. Once the number reads 7, the next block goes out as
// request 8, and the late reply is never sent.
void WorkerGroup::runPeriod(std::span<const std::uint8_t> frame, WebsocketConnection& to)
{
    using group_frame::SlotStatus;
    const auto request =
        group_frame::readRequest(frame, static_cast<std::uint32_t>(members.size()), entries);
    // Taken before the blocks are copied, so the time-out covers the whole period and not each
    // member.
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    for (std::uint32_t i = 0; i < request.count; ++i)
    {
        const auto& entry = entries[i];
        auto& member = members[entry.slot];
        auto& slot = *member.slot;
        if (member.ended)
            statuses[i] = SlotStatus::ended;
        else if (member.sent || slot.replyNumber.load(std::memory_order_acquire) != member.number)
            statuses[i] = SlotStatus::busy;
        else if (entry.block.size() > GroupSlot::requestCapacity)
            statuses[i] = SlotStatus::tooLarge;
        else
        {
            std::memcpy(slot.request, entry.block.data(), entry.block.size());
            slot.requestLength = static_cast<std::uint32_t>(entry.block.size());
            // The release store comes after the block and its length, so that a member that sees
            // the new number with an acquire load also sees both. The wake follows, or the member
            // could look too early and find nothing.
            slot.requestNumber.store(++member.number, std::memory_order_release);
            platform::wake_fifo::wake(member.wakeFd);
            // Keeps the slot taken for the rest of this frame: a second entry for it gets busy
            // even if the member has already replied.
            member.sent = true;
            statuses[i] = SlotStatus::ok;
        }
    }

    gather(deadline);

    group_frame::ReplyWriter reply(replyBuffer);
    reply.begin(request.period, request.count);
    for (std::uint32_t i = 0; i < request.count; ++i)
    {
        const auto& entry = entries[i];
        auto& member = members[entry.slot];
        const auto& slot = *member.slot;
        if (statuses[i] != SlotStatus::ok)
        {
            reply.add(entry.slot, statuses[i]);
            continue;
        }
        member.sent = false;
        // The number is checked before the ended flag, so a reply finished just before its member
        // ended still counts. The length comes from shared memory, so it is capped to keep the
        // read inside the slot.
        if (slot.replyNumber.load(std::memory_order_acquire) != member.number)
            reply.add(entry.slot, member.ended ? SlotStatus::ended : SlotStatus::late);
        else if (slot.replyStatus == GroupSlot::noPlugin)
            reply.add(entry.slot, SlotStatus::noPlugin);
        else
            reply.add(entry.slot, SlotStatus::ok,
                      {slot.reply, std::min<std::size_t>(slot.replyLength, GroupSlot::replyCapacity)});
    }
    const auto bytes = reply.frame();
    to.send({reinterpret_cast<const char*>(bytes.data()), bytes.size()},
            WebsocketConnection::Opcode::binary);
}

// Returns when no member is left to wait for or the deadline has passed, whichever comes first;
// runPeriod then reads the outcome from the slots. Members that were sent nothing this period are
// not waited for.
void WorkerGroup::gather(std::chrono::steady_clock::time_point deadline)
{
    for (;;)
    {
        waits.clear();
        waitingMembers.clear();
        waits.push_back({doneFd, POLLIN, 0});
        for (std::size_t i = 0; i < members.size(); ++i)
        {
            const auto& member = members[i];
            if (member.sent && !member.ended
                && member.slot->replyNumber.load(std::memory_order_acquire) != member.number)
            {
                waits.push_back({member.process, POLLIN, 0});
                waitingMembers.push_back(i);
            }
        }
        if (waitingMembers.empty())
            return;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero())
            return;
        const auto wait = toTimespec(left);
        // After an interrupted call the revents fields still hold the zeros set above, so the
        // checks below do nothing and the loop waits again for the time left.
        if (::ppoll(waits.data(), waits.size(), &wait, nullptr) < 0 && errno != EINTR)
            return;
        if (waits[0].revents != 0)
            platform::wake_fifo::drain(doneFd);
        // Entry k + 1 belongs to waitingMembers[k], as the done FIFO comes first: with members 0
        // and 2 waiting, waits[2] is member 2. The mark stays, so later frames report that member
        // as ended at once.
        for (std::size_t k = 0; k < waitingMembers.size(); ++k)
            if (waits[k + 1].revents != 0)
                members[waitingMembers[k]].ended = true;
    }
}
} // namespace vadezi
