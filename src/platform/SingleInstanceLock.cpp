/*
 * Holds an exclusive flock for the object's lifetime. The kernel drops it when the descriptor
 * closes, even after a crash, so a leftover file blocks nobody and is never removed.
 */
#include "platform/SingleInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vadezi::platform
{
std::unique_ptr<SingleInstanceLock> SingleInstanceLock::acquire(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<SingleInstanceLock>(new SingleInstanceLock(fd));
}

SingleInstanceLock::~SingleInstanceLock()
{
    ::close(fd);
}
} // namespace vadezi::platform
