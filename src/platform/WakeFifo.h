#pragma once

#include <string>

namespace vadezi::platform
{
// Wake-ups between processes through a FIFO in a private directory: each wake-up is one byte,
// and the woken side sleeps in poll or epoll until one comes. Both ends open the FIFO for
// reading and writing, which never blocks and never sees the FIFO end, so the order in which
// the processes open it does not matter. Descriptors are non-blocking and close-on-exec.
namespace wake_fifo
{
// Makes the FIFO (mode 0600), failing when the path exists. Throws std::system_error.
void make(const std::string& path);
// Opens a FIFO this user made. Throws std::system_error, also when the path is no FIFO.
int open(const std::string& path);
// Writes one wake-up. A full FIFO holds wake-ups enough; no system call but write(2), so the
// audio thread may call it.
void wake(int fd);
// Reads every wake-up that has come; the count.
int drain(int fd);
} // namespace wake_fifo
} // namespace vadezi::platform
