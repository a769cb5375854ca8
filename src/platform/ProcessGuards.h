#pragma once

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

// Children are started without output pipes, so that they can never stall on a pipe that
// nobody reads; they write where their parent writes instead. The parent keeps copies of its
// output at two fixed descriptors that its children inherit, and a child takes them over.
void lendOutputToChildren();
void shareParentOutput();

// Marks every socket this process has open, except the output lent to children, as closed on
// exec. A child would otherwise keep the control server's listening socket and each connection
// open at the time it was launched: a connection the host closes would stay open for as long
// as the child runs.
void keepSocketsFromChildren();
// The same from the child's side, for a socket its parent opened on another thread while the
// child was being launched: closes every socket this process inherited, except the lent
// output. Runs first thing in a child, before the process opens any socket of its own.
void closeInheritedSockets();
} // namespace vadezi::platform
