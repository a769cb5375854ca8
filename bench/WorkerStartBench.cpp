// How long a new worker takes to report its realtime port: the worker process is launched
// with its channel, sent its start-up arguments, and timed until its "started" message
// arrives; the host adds a fraction of a millisecond to this for the control connection.
// Next to it, in the same run: starting a bare JUCE child (the scanner role) and one round
// trip over its channel, the least any child-process start costs here.
//
//   vadezi-bench-worker-start [runs]   (at least 20; default 20)
#include "base/ChildRoles.h"
#include "net/ChildProcessCoordinator.h"
#include "protocol/ChannelMessages.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// Launches one child and waits for its first message back.
class Child final : public vadezi::ChildProcessCoordinator
{
public:
    bool waitForMessage(std::chrono::milliseconds limit)
    {
        std::unique_lock guard(lock);
        return condition.wait_for(guard, limit, [this] { return answered; });
    }

    juce::String firstMessage;

private:
    void handleMessageFromWorker(const juce::MemoryBlock& message) override
    {
        const auto text = message.toString();
        const std::lock_guard guard(lock);
        // The worker first reports that it claims the foreground; the port comes after.
        if (answered || text.contains("ForegroundChanged"))
            return;
        firstMessage = text;
        answered = true;
        condition.notify_all();
    }

    void handleConnectionLost() override {}

    std::mutex lock;
    std::condition_variable condition;
    bool answered = false;
};

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(fraction * double(values.size())))];
}

// Milliseconds from launch to the first answer, or a negative value on failure.
double timeWorkerStart(const juce::File& executable)
{
    Child child;
    const auto start = Clock::now();
    if (!child.launchWorkerProcess(executable, vadezi::roles::worker, 8000))
        return -1;
    vadezi::channel::WorkerStartup arguments{128, 48000, std::string(64, 'a'), vadezi::Bytes(32, 7),
                                             "native"};
    child.sendMessageToWorker(
        vadezi::channel::toPayload(vadezi::channel::makeWorkerStartup(arguments)));
    if (!child.waitForMessage(std::chrono::seconds(10)) || !child.firstMessage.contains("port="))
        return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double timeBareChild(const juce::File& executable)
{
    Child child;
    const auto start = Clock::now();
    if (!child.launchWorkerProcess(executable, vadezi::roles::scanner, 8000))
        return -1;
    // A request for a format nobody knows is answered at once with an empty list.
    juce::MemoryOutputStream request;
    request.writeString("none");
    request.writeString("none");
    child.sendMessageToWorker(request.getMemoryBlock());
    if (!child.waitForMessage(std::chrono::seconds(10)))
        return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}
} // namespace

int main(int argc, char** argv)
{
    const int runs = std::max(20, argc > 1 ? std::atoi(argv[1]) : 20);
    const juce::ScopedJuceInitialiser_GUI juce;
    const juce::File executable(VADEZI_EXECUTABLE);

    std::vector<double> worker;
    std::vector<double> bare;
    for (int i = 0; i < runs; ++i)
    {
        const auto w = timeWorkerStart(executable);
        const auto b = timeBareChild(executable);
        if (w < 0 || b < 0)
        {
            std::fprintf(stderr, "a child did not answer\n");
            return 1;
        }
        worker.push_back(w);
        bare.push_back(b);
    }
    std::printf("runs: %d\n", runs);
    std::printf("worker start to port:     median %.1f ms, p90 %.1f ms\n", percentile(worker, 0.5),
                percentile(worker, 0.9));
    std::printf("bare child start + reply: median %.1f ms, p90 %.1f ms\n", percentile(bare, 0.5),
                percentile(bare, 0.9));
    std::printf("median ratio: %.2f\n", percentile(worker, 0.5) / percentile(bare, 0.5));
    return 0;
}
