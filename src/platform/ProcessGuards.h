#pragma once

namespace vadezi::platform
{
// Files and FIFOs created from here on are readable by this user only. The child-process
// channels live in /tmp and carry the key seed, so this must run before any file or child
// process is created.
void restrictNewFilesToOwner();

// Children that end are reaped by the system: the host starts many short-lived children and
// its process-channel library never waits for them.
void reapChildrenAutomatically();

// A crashing child role must vanish without a core dump or a report so that its coordinator
// simply sees the channel drop: fatal signals end the process at once with exit code 1.
void enterSilentCrashMode();

// A child started without output pipes (so that it can never stall on a pipe its parent does
// not read) writes its output where its parent writes.
void shareParentOutput();
} // namespace vadezi::platform
