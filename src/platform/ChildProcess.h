#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vadezi::platform
{
// A child process that this process started, held by a pidfd: its end is seen and signals
// reach it even after the system has reaped it (the host reaps its children automatically),
// and never another process that was later given its number.
class ChildProcess
{
public:
    // Starts the program at arguments[0] with the arguments. The child's standard input and
    // output are /dev/null, its signal mask is empty, and it inherits no other descriptor than
    // the output lent to children (see lendOutputToChildren). Null when it cannot be started.
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments);
    // Leaves the process running.
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t id() const { return pid; }
    bool isRunning() const;
    // True once the process has ended, waiting up to the timeout for it.
    bool waitForExit(std::chrono::milliseconds timeout) const;
    void sendSignal(int signal) const;
    // A pidfd of the process's own (close-on-exec) for a thread that waits for its end in
    // poll alongside other descriptors; the caller closes it. -1 on failure.
    int duplicateHandle() const;

private:
    ChildProcess(pid_t pid, int pidfd);

    const pid_t pid;
    const int pidfd;
};

// Sees to the end of a child process that has been asked to end (by a message of its own):
// one still running after the grace period gets SIGTERM, and SIGKILL a second later. The
// waiting happens on a thread of its own; the call returns at once. Any thread.
void endChildProcess(std::unique_ptr<ChildProcess> process, std::chrono::milliseconds grace);
// Waits until every process given to endChildProcess has ended, each one's grace shortened to
// at most the one given: before this process exits, so that no child outlives it.
void finishEndingChildProcesses(std::chrono::milliseconds grace);
} // namespace vadezi::platform
