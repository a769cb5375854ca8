/*
 * A signal handler may safely do very little, so it only writes one byte to a non-blocking pipe;
 * the JUCE event loop watches the other end and runs the given handler there as ordinary code.
 */
#include "platform/TerminationSignals.h"

#include <juce_events/juce_events.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace vadezi::platform
{
namespace
{
int wakeUpPipe[2] = {-1, -1};

extern "C" void wakeUpMessageThread(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(wakeUpPipe[1], &byte, 1);
}
} // namespace

void onTerminationRequest(std::function<void()> handler)
{
    if (::pipe2(wakeUpPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    juce::LinuxEventLoop::registerFdCallback(wakeUpPipe[0], [handler = std::move(handler)](int fd) {
        char bytes[16];
        // Empties the pipe until read would block, so signals that arrived together give one
        // handler call.
        while (::read(fd, bytes, sizeof bytes) > 0)
        {
        }
        handler();
    });

    struct sigaction action
    {
    };
    action.sa_handler = wakeUpMessageThread;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}
} // namespace vadezi::platform
