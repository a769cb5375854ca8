// One 128-sample stereo block through the worker's realtime server hosting a plain stereo
// effect (the VST2 gain fixture), from the client's send to the reply, next to the same client
// against a bare Beast WebSocket echo server in the same run. Goals: median at most 1.3 times the echo's, 99th
// percentile at most 2 times. Also counts the heap allocations made on the realtime thread per
// block in steady state (goal: zero), plug-in included.
//
// The echo server's thread runs with the worker thread's own scheduling (realtime where the
// system allows it), so that the ratio compares the servers' work, not their scheduling
// classes. All threads share one CPU unless --all-cpus is given: on a virtual machine a thread
// woken on another, idle virtual CPU waits for the hypervisor (around 100 us here), which
// swamps what is measured and lands on one server or the other by chance.
//
// With --stats the worker sends "stats" every 100 ms (its shortest interval), which the client
// reads between replies as a web app would.
//
//   vadezi-bench-realtime [--all-cpus] [--stats] [plug-in file]
//   (default plug-in: the VST2 gain fixture; a .vst3 bundle is taken as VST3)
#include "BlockRequest.h"
#include "worker/WebsocketThread.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

namespace
{
std::atomic<std::thread::id> countedThread{};
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

// The worker's realtime thread, whose scheduling the echo server's thread copies.
std::atomic<pthread_t> workerThread{};
std::atomic<pthread_t> echoThread{};

double cpuMicroseconds(pthread_t thread)
{
    clockid_t clock;
    timespec time{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &time) != 0)
        return 0.0;
    return double(time.tv_sec) * 1e6 + double(time.tv_nsec) / 1e3;
}

void noteAllocation()
{
    if (counting.load(std::memory_order_relaxed) &&
        countedThread.load(std::memory_order_relaxed) == std::this_thread::get_id())
        allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" void* malloc(std::size_t size)
{
    noteAllocation();
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size)
{
    noteAllocation();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* pointer, std::size_t size)
{
    noteAllocation();
    return __libc_realloc(pointer, size);
}

namespace
{
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr int blockSize = 128;
constexpr int warmUpBlocks = 1000;
constexpr int measuredBlocks = 10000;
constexpr int blocksPerRun = 250;
constexpr const char* token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Figures
{
    double median;
    double p99;
};

Figures figuresOf(std::vector<double> microseconds)
{
    std::sort(microseconds.begin(), microseconds.end());
    return {microseconds[microseconds.size() / 2], microseconds[microseconds.size() * 99 / 100]};
}

std::atomic<long> statsReceived{0};

// Sends blocks one at a time and times each round trip; text frames that come before a reply
// (the worker's stats) are part of its time.
std::vector<double> roundTrips(websocket::stream<tcp::socket>& ws,
                               const std::vector<std::uint8_t>& frame, int count)
{
    std::vector<double> times;
    times.reserve(std::size_t(count));
    beast::flat_buffer reply;
    ws.binary(true);
    for (int i = 0; i < count; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        ws.write(asio::buffer(frame));
        ws.read(reply);
        while (!ws.got_binary())
        {
            ++statsReceived;
            reply.consume(reply.size());
            ws.read(reply);
        }
        times.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        reply.consume(reply.size());
    }
    return times;
}

void connect(websocket::stream<tcp::socket>& ws, asio::io_context& io, unsigned short port,
             const std::string& protocols)
{
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& request) {
        request.set(beast::http::field::origin, "http://localhost:3002");
        if (!protocols.empty())
            request.set(beast::http::field::sec_websocket_protocol, protocols);
    }));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/");
    (void)io;
}

// A bare echo server: the least any WebSocket round trip can cost here. It serves one client
// and ends when that client closes.
std::thread startEchoServer(tcp::acceptor& acceptor)
{
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    return std::thread([&acceptor] {
        int policy = SCHED_OTHER;
        sched_param priority{};
        pthread_getschedparam(workerThread.load(), &policy, &priority);
        pthread_setschedparam(pthread_self(), policy, &priority);
        echoThread = pthread_self();
        auto socket = acceptor.accept();
        socket.set_option(tcp::no_delay(true));
        websocket::stream<tcp::socket> ws(std::move(socket));
        ws.accept();
        beast::flat_buffer buffer;
        beast::error_code error;
        for (;;)
        {
            ws.read(buffer, error);
            if (error)
                return;
            ws.binary(ws.got_binary());
            ws.write(buffer.data(), error);
            if (error)
                return;
            buffer.consume(buffer.size());
        }
    });
}

std::unique_ptr<juce::XmlElement> listsWithPlugin(const juce::String& path,
                                                  juce::String& identifier)
{
    juce::VST3PluginFormat vst3;
    juce::VSTPluginFormat vst;
    juce::AudioPluginFormat& format =
        path.endsWith(".vst3") ? static_cast<juce::AudioPluginFormat&>(vst3) : vst;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, path);
    if (found.isEmpty())
        return nullptr;
    identifier = found[0]->fileOrIdentifier;
    juce::KnownPluginList list;
    list.addType(*found[0]);
    auto root = std::make_unique<juce::XmlElement>("PluginLists");
    auto* child = root->createNewChildElement("PluginListByArchitecture");
    child->setAttribute("architecture", "native");
    child->addChildElement(list.createXml().release());
    return root;
}
} // namespace

int main(int argc, char** argv)
{
    bool allCpus = false;
    bool stats = false;
    juce::String path = juce::String(VADEZI_TEST_PLUGIN_DIR) + "/vst2/nimbrel-gain.so";
    for (int i = 1; i < argc; ++i)
    {
        if (std::string_view(argv[i]) == "--all-cpus")
            allCpus = true;
        else if (std::string_view(argv[i]) == "--stats")
            stats = true;
        else
            path = argv[i];
    }
    // Before any thread exists, so that every thread inherits it.
    if (!allCpus)
    {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    const juce::ScopedJuceInitialiser_GUI juce;
    juce::String identifier;
    auto lists = listsWithPlugin(path, identifier);
    if (lists == nullptr)
    {
        std::fprintf(stderr, "no plug-in found in %s\n", path.toRawUTF8());
        return 1;
    }
    std::printf("plug-in: %s\n", path.toRawUTF8());
    std::printf("threads on %s\n", allCpus ? "all CPUs" : "one CPU");
    std::printf("stats: %s\n", stats ? "every 100 ms" : "off");

    std::promise<int> listening;
    vadezi::WebsocketThread::Callbacks callbacks;
    callbacks.onListening = [&listening](int port) {
        countedThread = std::this_thread::get_id();
        workerThread = pthread_self();
        listening.set_value(port);
    };
    callbacks.onConnected = [] {};
    callbacks.onEnded = [](std::string_view) {};
    callbacks.onTrustQuery = [](std::span<const std::uint8_t>) {};
    callbacks.onForegroundChanged = [](bool) {};
    callbacks.onKeyboardEnabled = [](bool) {};
    vadezi::WebsocketThread server(blockSize, 48000, token, vadezi::Bytes(32, 7), "native",
                                   std::move(lists), std::move(callbacks));
    // As a worker starts it: with realtime priority where the system allows it.
    server.setRealtimePriority(5);
    server.startThread();
    const auto workerPort = static_cast<unsigned short>(listening.get_future().get());

    std::vector<double> workerTimes;
    std::vector<double> echoTimes;
    long counted = 0;
    double workerCpu = 0.0;
    double echoCpu = 0.0;
    std::thread client([&] {
        asio::io_context io;
        const auto frame = stereoBlockRequest(1, blockSize, [](int, int) { return 0.25f; });
        websocket::stream<tcp::socket> worker(io);
        connect(worker, io, workerPort, std::string("access_token, ") + token);
        worker.text(true);
        worker.write(asio::buffer("{\"op\":\"instantiatePlugin\",\"pluginIdentifier\":\"" +
                                  identifier.toStdString() + "\"}"));
        beast::flat_buffer message;
        while (beast::buffers_to_string(message.data()).find("loaded") == std::string::npos)
        {
            message.consume(message.size());
            worker.read(message);
        }
        if (stats)
            worker.write(asio::buffer(std::string(R"({"op":"setStatsInterval","interval":100})")));

        tcp::acceptor acceptor(io);
        auto echoServer = startEchoServer(acceptor);
        websocket::stream<tcp::socket> echo(io);
        connect(echo, io, acceptor.local_endpoint().port(), {});

        roundTrips(worker, frame, warmUpBlocks);
        roundTrips(echo, frame, warmUpBlocks);
        const auto workerCpuBefore = cpuMicroseconds(workerThread);
        const auto echoCpuBefore = cpuMicroseconds(echoThread);
        // The two alternate in short runs, so that both meet the same conditions on the machine.
        for (int run = 0; run < measuredBlocks / blocksPerRun; ++run)
        {
            counting = true;
            const auto workerRun = roundTrips(worker, frame, blocksPerRun);
            counting = false;
            workerTimes.insert(workerTimes.end(), workerRun.begin(), workerRun.end());
            const auto echoRun = roundTrips(echo, frame, blocksPerRun);
            echoTimes.insert(echoTimes.end(), echoRun.begin(), echoRun.end());
        }
        counted = allocations.load();
        workerCpu = (cpuMicroseconds(workerThread) - workerCpuBefore) / measuredBlocks;
        echoCpu = (cpuMicroseconds(echoThread) - echoCpuBefore) / measuredBlocks;
        worker.close(websocket::close_code::normal);
        echo.close(websocket::close_code::normal);
        echoServer.join();
        juce::MessageManager::getInstance()->stopDispatchLoop();
    });
    // The message thread loads the plug-in; it waits for events rather than polling, so that
    // it takes no time from the two threads being measured.
    juce::MessageManager::getInstance()->runDispatchLoop();
    client.join();

    const auto worker = figuresOf(workerTimes);
    const auto echo = figuresOf(echoTimes);
    std::printf("blocks measured: %d (after %d to warm up)\n", measuredBlocks, warmUpBlocks);
    std::printf("worker: median %.1f us, p99 %.1f us\n", worker.median, worker.p99);
    std::printf("echo:   median %.1f us, p99 %.1f us\n", echo.median, echo.p99);
    std::printf("server CPU time per block: worker %.2f us, echo %.2f us\n", workerCpu, echoCpu);
    std::printf("median ratio (goal <= 1.3): %.2f\n", worker.median / echo.median);
    std::printf("p99 ratio (goal <= 2.0): %.2f\n", worker.p99 / echo.p99);
    std::printf("heap allocations on the realtime thread per block: %.3f (%ld in %d blocks)\n",
                double(counted) / measuredBlocks, counted, measuredBlocks);
    if (stats)
        std::printf("stats messages received: %ld\n", statsReceived.load());
    server.requestStop();
    server.stopThread(5000);
    return 0;
}
