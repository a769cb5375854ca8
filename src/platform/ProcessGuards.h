#pragma once

namespace vadezi::platform
{
// Files and FIFOs created from here on are readable by this user only. The child-process
// channels live in /tmp and carry the key seed, so this must run before any file or child
// process is created.
void restrictNewFilesToOwner();

// A crashing child role must vanish without a core dump or a report so that its coordinator
// simply sees the channel drop: fatal signals end the process at once with exit code 1.
void enterSilentCrashMode();
} // namespace vadezi::platform
