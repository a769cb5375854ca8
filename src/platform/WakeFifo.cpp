#include "platform/WakeFifo.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vadezi::platform::wake_fifo
{
void make(const std::string& path)
{
    if (::mkfifo(path.c_str(), S_IRUSR | S_IWUSR) != 0)
        throw std::system_error(errno, std::generic_category(), "mkfifo");
}

int open(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open");
    struct stat status{};
    if (::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode) || status.st_uid != ::geteuid())
    {
        ::close(fd);
        throw std::system_error(EINVAL, std::generic_category(), "wake FIFO");
    }
    return fd;
}

void wake(int fd)
{
    const char byte = 1;
    while (::write(fd, &byte, 1) < 0 && errno == EINTR)
    {
    }
}

int drain(int fd)
{
    char bytes[256];
    int count = 0;
    for (;;)
    {
        const auto got = ::read(fd, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (got > 0)
            count += static_cast<int>(got);
        // A read that does not fill the buffer has taken all there was: no second system call
        // to hear that the FIFO is empty, once per block on either side of a group.
        if (got < static_cast<long>(sizeof bytes))
            return count;
    }
}
} // namespace vadezi::platform::wake_fifo
