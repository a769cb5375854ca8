// The load generator of bench/scale.js: many workers at once, each fed by its own client at the
// real pace of 128-sample stereo blocks at 48 kHz, one request every 2.667 ms per worker, sent
// by the clock whether or not the previous reply has come. For 1, 8, 16 and 32 workers per
// plug-in it prints deadline misses (a reply later than one block period after its request, or
// none at all) with how many of them came around a stall of one of the machine's CPUs (a
// watcher thread per CPU above every other priority sees those), the round trip's p99 and
// p99.9, the CPU time per block of the host, the workers and this driver, the workers' memory
// (PSS) and how late the sends left against the clock; for the last plug-in given, the largest
// worker count without a miss.
//
//   vadezi-bench-scale <host pid> <control port> <origin> <seconds> <plug-in path>...
//
// Workers are started through the host's control connection and set up with Beast; the
// streaming itself runs on the raw sockets so that the driver costs little next to what it
// measures. One thread does it all: an absolute timer at the next block's deadline and the
// workers' sockets wake the same epoll_wait; at each deadline it writes prebuilt, masked frames
// whose block id it patches in place, and between deadlines it takes the replies. One thread
// rather than a sender and a reader leaves the other CPU to the workers and costs the driver
// less per block; a reply that lands while blocks go out is stamped after the burst, at most a
// few tens of microseconds late. The main thread only samples /proc while blocks stream. All
// ask for SCHED_FIFO at priority 6, one step above the workers' audio threads, and keep normal
// priority where that is refused. Nothing is allocated while blocks stream.
#include "BlockRequest.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr int blockSize = 128;
constexpr int sampleRate = 48000;
// One block period in nanoseconds is 128 / 48000 s = 8,000,000 / 3 ns.
constexpr std::int64_t periodNumerator = std::int64_t(blockSize) * 1'000'000'000;
constexpr std::int64_t periodDenominator = sampleRate;
constexpr double periodNs = double(periodNumerator) / double(periodDenominator);
// How many block periods before a late reply's request a stall of one of the machine's CPUs
// can still be what made it late: the backlog it leaves takes a few periods to clear.
constexpr std::uint32_t stallLookBehind = 4;
constexpr int workerCounts[] = {1, 8, 16, 32};
constexpr std::int64_t leadNs = 300'000'000;
constexpr std::int64_t drainNs = 500'000'000;
constexpr int driverPriority = 6;
constexpr std::uint32_t timerEvent = 0xffffffff;
constexpr std::uint8_t maskKey[4] = {0x37, 0xfa, 0x21, 0x3d};

std::int64_t now()
{
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

void sleepUntil(std::int64_t at)
{
    const timespec deadline{time_t(at / 1'000'000'000), long(at % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR)
    {
    }
}

std::runtime_error systemFailure(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// ---- Scheduling

// Asks for SCHED_FIFO at the driver's priority for the calling thread; threads started
// afterwards inherit what it gets.
bool raiseToRealtime()
{
    sched_param priority{};
    priority.sched_priority = driverPriority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;
}

std::string policyOfThisThread()
{
    int policy = SCHED_OTHER;
    sched_param priority{};
    pthread_getschedparam(pthread_self(), &policy, &priority);
    switch (policy)
    {
    case SCHED_FIFO:
        return "SCHED_FIFO " + std::to_string(priority.sched_priority);
    case SCHED_RR:
        return "SCHED_RR " + std::to_string(priority.sched_priority);
    default:
        return "SCHED_OTHER";
    }
}

// ---- /proc

std::string readText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The fields of /proc/<pid>/stat after the parenthesised command name, starting with the
// state (field 3); empty once the process has gone.
std::vector<std::string> statFields(int pid)
{
    const auto stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const auto nameEnd = stat.rfind(')');
    std::vector<std::string> fields;
    if (nameEnd == std::string::npos)
        return fields;
    std::istringstream rest(stat.substr(nameEnd + 2));
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

bool isAlive(int pid)
{
    const auto fields = statFields(pid);
    return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

// utime + stime in clock ticks.
long long cpuTicks(int pid)
{
    const auto fields = statFields(pid);
    if (fields.size() < 13)
        return 0;
    return std::stoll(fields[14 - 3]) + std::stoll(fields[15 - 3]);
}

double pssKb(int pid)
{
    std::istringstream rollup(readText("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind("Pss:", 0) == 0)
            return std::strtod(line.c_str() + 4, nullptr);
    return std::nan("");
}

std::vector<int> descendantsOf(int root)
{
    std::map<int, std::vector<int>> children;
    if (auto* proc = opendir("/proc"))
    {
        while (const auto* entry = readdir(proc))
        {
            const int pid = std::atoi(entry->d_name);
            if (pid <= 0)
                continue;
            const auto fields = statFields(pid);
            if (fields.size() > 1)
                children[std::atoi(fields[1].c_str())].push_back(pid);
        }
        closedir(proc);
    }
    std::vector<int> found;
    std::vector<int> queue{root};
    while (!queue.empty())
    {
        const int parent = queue.back();
        queue.pop_back();
        for (const int child : children[parent])
        {
            found.push_back(child);
            queue.push_back(child);
        }
    }
    return found;
}

// Inodes of the TCP sockets on local port `port` that listen or are connected to
// `remotePort`.
std::set<std::string> socketInodes(int port, int remotePort)
{
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
    {
        std::istringstream lines(readText(table));
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line))
        {
            std::istringstream fields(line);
            std::string slot, local, remote, state, skip, inode;
            fields >> slot >> local >> remote >> state;
            for (int i = 4; i < 9; ++i)
                fields >> skip;
            fields >> inode;
            if (inode.empty() || inode == "0")
                continue;
            const auto portOf = [](const std::string& address) {
                return int(
                    std::strtol(address.substr(address.rfind(':') + 1).c_str(), nullptr, 16));
            };
            if (portOf(local) == port && (state == "0A" || portOf(remote) == remotePort))
                inodes.insert(inode);
        }
    }
    return inodes;
}

bool holdsSocket(int pid, const std::set<std::string>& inodes)
{
    const auto folder = "/proc/" + std::to_string(pid) + "/fd";
    auto* fds = opendir(folder.c_str());
    if (fds == nullptr)
        return false;
    bool found = false;
    char target[64];
    while (const auto* entry = readdir(fds))
    {
        const auto length =
            readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        const std::string link(target, std::size_t(length));
        if (link.rfind("socket:[", 0) == 0 && inodes.count(link.substr(8, link.size() - 9)) > 0)
        {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}

// The host's descendant that serves the connection from `localPort` to `port`: it holds the
// listening socket on that port or the accepted end of the connection. A spare worker the host
// keeps ready holds neither.
int workerPid(int hostPid, int port, int localPort)
{
    const auto deadline = now() + 5'000'000'000;
    do
    {
        const auto inodes = socketInodes(port, localPort);
        for (const int pid : descendantsOf(hostPid))
            if (holdsSocket(pid, inodes))
                return pid;
        sleepUntil(now() + 20'000'000);
    } while (now() < deadline);
    throw std::runtime_error("no worker of the host holds port " + std::to_string(port));
}

// ---- WebSocket frames on a raw socket

// A client frame (FIN set) with its payload masked by the fixed key.
std::vector<std::uint8_t> maskedFrame(std::uint8_t opcode, const std::vector<std::uint8_t>& payload)
{
    std::vector<std::uint8_t> frame{std::uint8_t(0x80 | opcode)};
    const auto size = payload.size();
    if (size < 126)
        frame.push_back(std::uint8_t(0x80 | size));
    else if (size < 65536)
    {
        frame.push_back(0x80 | 126);
        frame.push_back(std::uint8_t(size >> 8));
        frame.push_back(std::uint8_t(size));
    }
    else
    {
        frame.push_back(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(std::uint8_t(std::uint64_t(size) >> shift));
    }
    frame.insert(frame.end(), std::begin(maskKey), std::end(maskKey));
    for (std::size_t i = 0; i < size; ++i)
        frame.push_back(std::uint8_t(payload[i] ^ maskKey[i % 4]));
    return frame;
}

// The request of one block: a 440 Hz sine on both input channels.
std::vector<std::uint8_t> blockPayload()
{
    return stereoBlockRequest(0, blockSize, [](int, int i) {
        return 0.5 * std::sin(2 * M_PI * 440 * i / sampleRate);
    });
}

enum Opcode : std::uint8_t
{
    text = 1,
    binary = 2,
    closing = 8,
};

// Server frames (unmasked) taken from a non-blocking socket into a fixed buffer. A frame that
// does not fit the buffer is skipped, which only happens to large text messages.
class FrameReader
{
public:
    explicit FrameReader(std::size_t capacity) : buffer(capacity) {}

    void take(const std::uint8_t* bytes, std::size_t size)
    {
        std::memcpy(buffer.data() + filled, bytes, size);
        filled += size;
    }

    // Reads what the socket holds and hands each whole frame to onFrame(opcode, data, size).
    // False once the connection has ended.
    template<typename OnFrame>
    bool receive(int fd, OnFrame&& onFrame)
    {
        for (;;)
        {
            const auto got = recv(fd, buffer.data() + filled, buffer.size() - filled, 0);
            if (got == 0)
                return false;
            if (got < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            filled += std::size_t(got);
            if (!parse(onFrame))
                return false;
        }
    }

private:
    template<typename OnFrame>
    bool parse(OnFrame& onFrame)
    {
        std::size_t at = 0;
        if (skipping > 0)
        {
            const auto dropped = std::min<std::uint64_t>(skipping, filled);
            skipping -= dropped;
            at = std::size_t(dropped);
        }
        bool open = true;
        while (skipping == 0 && filled - at >= 2)
        {
            const auto* header = buffer.data() + at;
            const auto opcode = std::uint8_t(header[0] & 0x0f);
            std::size_t headerSize = 2;
            std::uint64_t length = header[1] & 0x7f;
            if (length == 126)
                headerSize += 2;
            else if (length == 127)
                headerSize += 8;
            if (filled - at < headerSize)
                break;
            if (headerSize > 2)
            {
                length = 0;
                for (std::size_t i = 2; i < headerSize; ++i)
                    length = (length << 8) | header[i];
            }
            if (headerSize + length > buffer.size())
            {
                skipping = headerSize + length - (filled - at);
                at = filled;
                break;
            }
            if (filled - at < headerSize + length)
                break;
            if (opcode == closing)
                open = false;
            else
                onFrame(opcode, header + headerSize, std::size_t(length));
            at += headerSize + std::size_t(length);
        }
        std::memmove(buffer.data(), buffer.data() + at, filled - at);
        filled -= at;
        return open;
    }

    std::vector<std::uint8_t> buffer;
    std::size_t filled = 0;
    std::uint64_t skipping = 0;
};

void sendAll(int fd, const std::vector<std::uint8_t>& bytes)
{
    std::size_t at = 0;
    while (at < bytes.size())
    {
        const auto sent = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EINTR)
            throw systemFailure("send");
        if (sent > 0)
            at += std::size_t(sent);
        else
        {
            pollfd writable{fd, POLLOUT, 0};
            poll(&writable, 1, 1000);
        }
    }
}

// ---- One worker's client

struct WorkerClient
{
    int fd = -1;
    int port = 0;
    int pid = 0;
    FrameReader reader{64 * 1024};
    std::vector<std::uint8_t> frame;
    std::size_t frameHeader = 0;
    // Bytes of `frame` already out when the socket took only part of it.
    std::size_t pendingOffset = 0;
    std::vector<std::int64_t> sendTimes;
    std::vector<std::int64_t> receiveTimes;
    long long sent = 0;

    WorkerClient() = default;
    WorkerClient(const WorkerClient&) = delete;
    WorkerClient& operator=(const WorkerClient&) = delete;

    ~WorkerClient()
    {
        if (fd >= 0)
            close(fd);
    }

    // The block id is the first four payload bytes; masking is a byte-wise XOR with the key
    // from the payload's start, so the masked id is patched in place.
    void setBlockId(std::uint32_t id)
    {
        for (int i = 0; i < 4; ++i)
            frame[frameHeader + std::size_t(i)] =
                std::uint8_t(((id >> (8 * i)) & 0xff) ^ maskKey[i]);
    }

    // Sends the next block unless the socket still holds part of an earlier one. A block that
    // could not go out, or went to a closed connection, counts as sent and unanswered.
    void sendBlock(std::uint32_t id)
    {
        ++sent;
        if (pendingOffset > 0 && !sendRest())
            return;
        setBlockId(id);
        sendTimes[id] = now();
        sendRest();
    }

    bool sendRest()
    {
        const auto written =
            send(fd, frame.data() + pendingOffset, frame.size() - pendingOffset, MSG_NOSIGNAL);
        if (written > 0)
            pendingOffset += std::size_t(written);
        if (pendingOffset < frame.size())
            return false;
        pendingOffset = 0;
        return true;
    }
};

// Opens the worker's realtime connection: Beast writes the upgrade request and reads the
// answer into a buffer of this driver's own, so that whatever the worker sent after the answer
// is kept for the raw reader rather than left behind in a stream's buffer.
void connectWorker(WorkerClient& client, asio::io_context& io, const std::string& origin,
                   const std::string& token, int& localPort)
{
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), std::uint16_t(client.port)));
    socket.set_option(tcp::no_delay(true));
    localPort = socket.local_endpoint().port();

    http::request<http::empty_body> request{http::verb::get, "/", 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(client.port));
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "upgrade");
    request.set(http::field::sec_websocket_key, "bmltYnJlbCB2YWRlemkgIQ==");
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::origin, origin);
    request.set(http::field::sec_websocket_protocol, "access_token, " + token);
    http::write(socket, request);

    beast::flat_buffer received;
    http::response_parser<http::empty_body> parser;
    http::read_header(socket, received, parser);
    if (parser.get().result() != http::status::switching_protocols)
        throw std::runtime_error("worker on port " + std::to_string(client.port) +
                                 " answered the upgrade with " +
                                 std::to_string(parser.get().result_int()));
    const auto leftover = received.data();
    client.reader.take(static_cast<const std::uint8_t*>(leftover.data()), leftover.size());

    client.fd = socket.release();
    if (fcntl(client.fd, F_SETFL, fcntl(client.fd, F_GETFL) | O_NONBLOCK) != 0)
        throw systemFailure("fcntl");
}

void waitForLoaded(WorkerClient& client)
{
    const auto deadline = now() + 60'000'000'000;
    bool loaded = false;
    std::string error;
    const auto onFrame = [&](std::uint8_t opcode, const std::uint8_t* data, std::size_t size) {
        if (opcode != text)
            return;
        const std::string message(reinterpret_cast<const char*>(data), size);
        if (message == R"({"event":"loaded"})")
            loaded = true;
        else if (message.find("\"error\"") != std::string::npos)
            error = message;
    };
    while (!loaded)
    {
        if (!client.reader.receive(client.fd, onFrame))
            throw std::runtime_error("worker on port " + std::to_string(client.port) +
                                     " closed before \"loaded\"");
        if (!error.empty())
            throw std::runtime_error("worker on port " + std::to_string(client.port) + ": " +
                                     error);
        if (loaded)
            break;
        const auto left = deadline - now();
        if (left <= 0)
            throw std::runtime_error("no \"loaded\" from the worker on port " +
                                     std::to_string(client.port));
        pollfd readable{client.fd, POLLIN, 0};
        poll(&readable, 1, int(left / 1'000'000) + 1);
    }
}

// ---- The control connection

class Control
{
public:
    Control(asio::io_context& io, int port, const std::string& origin) : ws(io)
    {
        ws.next_layer().connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), std::uint16_t(port)));
        ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
            request.set(http::field::origin, origin);
        }));
        ws.handshake("127.0.0.1:" + std::to_string(port), "/");
        ws.text(true);
        readText();
    }

    ~Control()
    {
        beast::error_code ignored;
        ws.close(websocket::close_code::normal, ignored);
    }

    // Asks for a worker; its port and bearer token.
    std::pair<int, std::string> startWorker()
    {
        ws.write(asio::buffer(std::string(R"({"op":"startWorker","bufferSize":)") +
                              std::to_string(blockSize) + R"(,"sampleRate":)" +
                              std::to_string(sampleRate) + R"(,"architecture":"native"})"));
        for (;;)
        {
            const auto message = readText();
            boost::system::error_code invalid;
            const auto json = boost::json::parse(message, invalid);
            if (invalid || !json.is_object())
                continue;
            const auto& object = json.as_object();
            if (object.contains("error"))
                throw std::runtime_error("startWorker answered " + message);
            const auto* port = object.if_contains("port");
            const auto* token = object.if_contains("bearerToken");
            if (port != nullptr && token != nullptr && token->is_string())
                return {int(port->to_number<std::int64_t>()), std::string(token->as_string())};
        }
    }

private:
    std::string readText()
    {
        for (;;)
        {
            beast::flat_buffer message;
            ws.read(message);
            if (ws.got_text())
                return beast::buffers_to_string(message.data());
        }
    }

    websocket::stream<tcp::socket> ws;
};

// ---- Machine stalls

double cpuMicroseconds(const rusage& usage)
{
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}


// One thread per CPU, pinned there at a priority above the driver's, wakes every millisecond
// and notes each wake-up more than half a block period late. Nothing of the bridge can delay
// it, so such a delay is the machine's own (the hypervisor keeping the CPU, the kernel), and
// a reply due meanwhile is late whatever the workers do.
struct StallWatch
{
    struct Stall
    {
        std::int64_t from;
        std::int64_t to;
    };

    static constexpr std::int64_t stepNs = 1'000'000;
    static constexpr std::size_t maxStalls = 100'000;

    int cpu = 0;
    std::vector<Stall> stalls;
    // This thread's own CPU time, which is not the driver's.
    double ownCpuMicroseconds = 0;

    void run(std::int64_t until)
    {
        stalls.reserve(maxStalls);
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        sched_param priority{};
        priority.sched_priority = driverPriority + 1;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
        for (auto due = now() + stepNs; due < until; due += stepNs)
        {
            sleepUntil(due);
            const auto woke = now();
            if (double(woke - due) > periodNs / 2 && stalls.size() < maxStalls)
                stalls.push_back({due, woke});
            // After a stall the next wake-up counts from now, not from the missed steps.
            if (woke - due > stepNs)
                due = woke;
        }
        rusage own{};
        getrusage(RUSAGE_THREAD, &own);
        ownCpuMicroseconds = cpuMicroseconds(own);
    }

    // Whether a stall overlapped the time from `from` to `to`.
    bool stalledDuring(std::int64_t from, std::int64_t to) const
    {
        return std::any_of(stalls.begin(), stalls.end(),
                           [from, to](const Stall& stall) { return stall.from < to && stall.to > from; });
    }
};

// ---- Streaming

struct Stream
{
    std::int64_t start = 0;
    std::uint32_t blocks = 0;
    std::vector<std::int64_t> lateness;
};

// Sends every block at its deadline and takes the replies, on one thread: a timer armed at the
// next deadline and the workers' sockets wake the same epoll_wait.
void streamBlocks(std::vector<std::unique_ptr<WorkerClient>>& clients, Stream& stream, int epoll,
                  int timer, std::int64_t until)
{
    raiseToRealtime();
    const auto dueOf = [&stream](std::uint32_t index) {
        return stream.start + std::int64_t(index) * periodNumerator / periodDenominator;
    };
    const auto arm = [timer](std::int64_t at) {
        itimerspec when{};
        when.it_value = timespec{time_t(at / 1'000'000'000), long(at % 1'000'000'000)};
        timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr);
    };
    std::uint32_t index = 0;
    arm(dueOf(0));
    epoll_event events[64];
    for (;;)
    {
        const auto left = until - now();
        if (left <= 0)
            return;
        const int ready = epoll_wait(
            epoll, events, 64, index < stream.blocks ? -1 : int((left + 999'999) / 1'000'000));
        const auto at = now();
        for (int i = 0; i < ready; ++i)
        {
            if (events[i].data.u32 == timerEvent)
            {
                std::uint64_t expirations;
                if (read(timer, &expirations, sizeof expirations) < 0)
                    continue;
                while (index < stream.blocks && dueOf(index) <= now())
                {
                    stream.lateness[index] = now() - dueOf(index);
                    for (auto& client : clients)
                        client->sendBlock(index + 1);
                    ++index;
                }
                if (index < stream.blocks)
                    arm(dueOf(index));
                continue;
            }
            auto& client = *clients[events[i].data.u32];
            const auto onFrame = [&client, at](std::uint8_t opcode, const std::uint8_t* data,
                                               std::size_t size) {
                if (opcode != binary || size < 4)
                    return;
                std::uint32_t id;
                std::memcpy(&id, data, 4);
                if (id < client.receiveTimes.size() && client.receiveTimes[id] == 0)
                    client.receiveTimes[id] = at;
            };
            if (!client.reader.receive(client.fd, onFrame))
                epoll_ctl(epoll, EPOLL_CTL_DEL, client.fd, nullptr);
        }
    }
}

double percentile(const std::vector<double>& sorted, double fraction)
{
    if (sorted.empty())
        return std::nan("");
    return sorted[std::min(sorted.size() - 1, std::size_t(fraction * double(sorted.size())))];
}

struct Settings
{
    int hostPid;
    int controlPort;
    std::string origin;
    double seconds;
};

// Runs `count` workers hosting `plugin` for the set time; prints their line and returns the
// number of misses.
long long runOnce(const Settings& settings, const std::string& plugin, int count)
{
    asio::io_context io;
    std::vector<std::unique_ptr<WorkerClient>> clients;
    std::vector<int> pids;
    const auto blocks = std::uint32_t(std::ceil(settings.seconds * sampleRate / blockSize));
    const auto payload = blockPayload();
    long long misses = 0;
    {
        Control control(io, settings.controlPort, settings.origin);
        boost::json::object instantiate{{"op", "instantiatePlugin"}, {"pluginIdentifier", plugin}};
        const auto instantiateText = boost::json::serialize(instantiate);
        const std::vector<std::uint8_t> instantiateFrame = maskedFrame(
            text, std::vector<std::uint8_t>(instantiateText.begin(), instantiateText.end()));
        // One worker at a time: its port is free for the next one once its client is in, and
        // the host has only a few ports.
        for (int i = 0; i < count; ++i)
        {
            auto client = std::make_unique<WorkerClient>();
            const auto [port, token] = control.startWorker();
            client->port = port;
            int localPort = 0;
            connectWorker(*client, io, settings.origin, token, localPort);
            client->pid = workerPid(settings.hostPid, port, localPort);
            pids.push_back(client->pid);
            sendAll(client->fd, instantiateFrame);
            client->frame = maskedFrame(binary, payload);
            client->frameHeader = client->frame.size() - payload.size();
            client->sendTimes.assign(blocks + 1, 0);
            client->receiveTimes.assign(blocks + 1, 0);
            clients.push_back(std::move(client));
        }
        for (auto& client : clients)
            waitForLoaded(*client);

        const int epoll = epoll_create1(0);
        if (epoll < 0)
            throw systemFailure("epoll_create1");
        for (std::size_t i = 0; i < clients.size(); ++i)
        {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = std::uint32_t(i);
            epoll_ctl(epoll, EPOLL_CTL_ADD, clients[i]->fd, &event);
        }
        const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
        if (timer < 0)
            throw systemFailure("timerfd_create");
        epoll_event timerWake{};
        timerWake.events = EPOLLIN;
        timerWake.data.u32 = timerEvent;
        epoll_ctl(epoll, EPOLL_CTL_ADD, timer, &timerWake);

        Stream stream;
        stream.blocks = blocks;
        stream.lateness.assign(blocks, 0);
        stream.start = now() + leadNs;
        const auto end = stream.start + std::int64_t(blocks) * periodNumerator / periodDenominator;

        const auto hostBefore = cpuTicks(settings.hostPid);
        std::vector<long long> workersBefore;
        for (const int pid : pids)
            workersBefore.push_back(cpuTicks(pid));
        rusage driverBefore{};
        getrusage(RUSAGE_SELF, &driverBefore);
        std::thread streaming(streamBlocks, std::ref(clients), std::ref(stream), epoll, timer,
                              end + drainNs);
        std::vector<StallWatch> watches(std::size_t(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))));
        std::vector<std::thread> watching;
        for (std::size_t cpu = 0; cpu < watches.size(); ++cpu)
        {
            watches[cpu].cpu = int(cpu);
            watching.emplace_back(&StallWatch::run, &watches[cpu], end + drainNs);
        }

        sleepUntil(end);
        const auto hostTicks = cpuTicks(settings.hostPid) - hostBefore;
        long long workerTicks = 0;
        for (std::size_t i = 0; i < pids.size(); ++i)
            workerTicks += cpuTicks(pids[i]) - workersBefore[i];
        std::vector<double> pss;
        for (const int pid : pids)
            pss.push_back(pssKb(pid));
        std::sort(pss.begin(), pss.end());
        streaming.join();
        for (auto& thread : watching)
            thread.join();
        rusage driverAfter{};
        getrusage(RUSAGE_SELF, &driverAfter);
        double watchersCpu = 0;
        long long stalls = 0;
        for (const auto& watch : watches)
        {
            watchersCpu += watch.ownCpuMicroseconds;
            stalls += static_cast<long long>(watch.stalls.size());
        }
        close(epoll);
        close(timer);

        // A reply is late because of the machine when a stall on any CPU overlapped the time
        // from a few periods before its request (the backlog a stall leaves takes a while to
        // clear) to its deadline.
        const auto stalledAround = [&watches](std::int64_t sentAt) {
            const auto from = sentAt - std::int64_t(stallLookBehind * periodNs);
            const auto to = sentAt + std::int64_t(periodNs);
            return std::any_of(watches.begin(), watches.end(), [from, to](const StallWatch& watch) {
                return watch.stalledDuring(from, to);
            });
        };
        std::vector<double> rtts;
        long long sent = 0;
        long long received = 0;
        long long heldUp = 0;
        long long wentOut = 0;
        // Blocks that at least one worker missed: few of them for many misses means the misses
        // came together, across workers, as a stall of the machine brings them.
        std::vector<bool> missedBlock(blocks + 1, false);
        for (const auto& client : clients)
        {
            sent += client->sent;
            for (std::uint32_t id = 1; id <= blocks; ++id)
            {
                if (client->sendTimes[id] == 0)
                    continue;
                ++wentOut;
                const bool answered = client->receiveTimes[id] != 0;
                const auto rtt = double(client->receiveTimes[id] - client->sendTimes[id]);
                if (answered)
                {
                    rtts.push_back(rtt / 1e6);
                    ++received;
                }
                if (!answered || rtt > periodNs)
                {
                    ++misses;
                    heldUp += stalledAround(client->sendTimes[id]) ? 1 : 0;
                    missedBlock[id] = true;
                }
            }
        }
        // Blocks that never went out, the socket being full or closed.
        misses += sent - wentOut;

        std::sort(rtts.begin(), rtts.end());
        std::vector<double> lateness;
        for (const auto late : stream.lateness)
            lateness.push_back(double(late) / 1e6);
        std::sort(lateness.begin(), lateness.end());

        const double tickUs = 1e6 / double(sysconf(_SC_CLK_TCK));
        const double perBlock = double(std::max(1LL, received));
        std::printf(
            "%2d workers: %lld blocks, %lld misses (%lld unanswered; in %lld block periods; %lld around "
            "the %lld stalls of the machine's CPUs), round trip p99 %.3f ms, "
            "p99.9 %.3f ms; CPU per block: host %.1f µs, workers %.1f µs, driver %.1f µs; "
            "PSS per worker %.1f–%.1f MiB (median %.1f); send lateness p99 %.3f ms, max %.3f ms\n",
            count, sent, misses, sent - received,
            static_cast<long long>(std::count(missedBlock.begin(), missedBlock.end(), true)), heldUp,
            stalls, percentile(rtts, 0.99),
            percentile(rtts, 0.999),
            double(hostTicks) * tickUs / perBlock, double(workerTicks) * tickUs / perBlock,
            (cpuMicroseconds(driverAfter) - cpuMicroseconds(driverBefore) - watchersCpu) / perBlock,
            pss.front() / 1024, pss.back() / 1024, percentile(pss, 0.5) / 1024,
            percentile(lateness, 0.99), lateness.back());
        std::fflush(stdout);

        // The workers end by themselves once their clients have gone.
        clients.clear();
    }
    const auto deadline = now() + 10'000'000'000;
    while (now() < deadline && std::any_of(pids.begin(), pids.end(), isAlive))
        sleepUntil(now() + 50'000'000);
    return misses;
}

std::optional<Settings> parseArguments(int argc, char** argv)
{
    if (argc < 6)
        return std::nullopt;
    char* end = nullptr;
    Settings settings{};
    settings.hostPid = int(std::strtol(argv[1], &end, 10));
    if (*end != '\0' || settings.hostPid <= 0)
        return std::nullopt;
    settings.controlPort = int(std::strtol(argv[2], &end, 10));
    if (*end != '\0' || settings.controlPort <= 0 || settings.controlPort > 65535)
        return std::nullopt;
    settings.origin = argv[3];
    settings.seconds = std::strtod(argv[4], &end);
    if (*end != '\0' || !(settings.seconds > 0))
        return std::nullopt;
    return settings;
}
} // namespace

int main(int argc, char** argv)
{
    const auto settings = parseArguments(argc, argv);
    if (!settings)
    {
        std::fprintf(stderr, "usage: vadezi-bench-scale <host pid> <control port> <origin> "
                             "<seconds> <plug-in path>...\n");
        return 2;
    }
    const bool realtime = raiseToRealtime();
    std::printf("driver policy %s%s; %u CPUs; %g s per run; %d-sample stereo blocks at %d Hz "
                "(deadline %.3f ms); one thread sends and reads through epoll\n",
                policyOfThisThread().c_str(), realtime ? "" : " (SCHED_FIFO refused)",
                std::thread::hardware_concurrency(), settings->seconds, blockSize, sampleRate,
                periodNs / 1e6);
    std::fflush(stdout);
    try
    {
        for (int i = 5; i < argc; ++i)
        {
            const std::string plugin = argv[i];
            std::printf("\n%s\n", plugin.substr(plugin.rfind('/') + 1).c_str());
            std::fflush(stdout);
            int largestClean = 0;
            for (const int count : workerCounts)
                if (runOnce(*settings, plugin, count) == 0)
                    largestClean = std::max(largestClean, count);
            if (i == argc - 1)
                std::printf("largest worker count without a miss: %s\n",
                            largestClean > 0 ? std::to_string(largestClean).c_str() : "none");
        }
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
