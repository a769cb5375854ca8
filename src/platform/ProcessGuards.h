#pragma once

#include <cstddef>

namespace vadezi::platform
{
// Files and FIFOs created from here on are readable by this user only. The child-process
// channels carry the key seed, so this must run before any file or child process is created.
void restrictNewFilesToOwner();

// Children that end are reaped by the system: the host starts many short-lived children and
// its process-channel library never waits for them.
void reapChildrenAutomatically();

// Every role holds the key seed or keys derived from it at some time, so none may leave a core
// dump. (Only the core size: making the process undumpable would also hide its /proc entries
// from the user's other processes.)
void disableCoreDumps();

// A crashing child role must vanish without a core dump or a report so that its coordinator
// simply sees the channel drop: fatal signals end the process at once with exit code 1, after
// one line that names the signal.
void enterSilentCrashMode();

// Before that line, the fatal-signal handler writes `message` to `fd` in one write, with the
// signal's number as two decimal digits at `digitsAt`: a child's last words to its
// coordinator. At most 256 bytes; a descriptor below 0 stops the report. Any thread.
void reportFatalSignalsTo(int fd, const std::byte* message, std::size_t size,
                          std::size_t digitsAt);

// Children are started without output pipes, so that they can never stall on a pipe that
// nobody reads; they write where their parent writes instead. The parent keeps copies of its
// output at two fixed descriptors that its children inherit, and a child takes them over.
inline constexpr int lentStdout = 1021;
inline constexpr int lentStderr = 1022;
void lendOutputToChildren();
void shareParentOutput();

// Closes every descriptor this process inherited but its standard ones and the lent output: a
// child must not hold its parent's sockets (a connection the host closes would stay open for
// as long as the child runs) nor the channels of its parent's other children. Runs first thing
// in a child, before the process opens anything of its own.
void closeInheritedDescriptors();
} // namespace vadezi::platform
