/*
 * Creates or opens a file, maps it shared and hands the mapping to an object that unmaps it when
 * destroyed. The descriptor is needed only until mmap returns, so it closes on every way out,
 * exceptions included. When create fails after making the file, it removes the path again; the
 * destructor never does.
 */
#include "platform/SharedMemory.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vadezi::platform
{
namespace
{
// Reads errno, so it must be called before anything else can change it.
[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// Closes the descriptor once the mapping holds the memory.
class Descriptor
{
public:
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

std::byte* map(int fd, std::size_t offset, std::size_t size)
{
    void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                           static_cast<off_t>(offset));
    if (address == MAP_FAILED)
        fail("mmap");
    return static_cast<std::byte*>(address);
}
} // namespace

std::unique_ptr<SharedMemory> SharedMemory::create(const std::string& path, std::size_t size)
{
    const Descriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                               S_IRUSR | S_IWUSR));
    if (fd.get() < 0)
        fail("open");
    // Pages of a file grown this way are only given memory once written to.
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
    {
        // unlink may overwrite errno, and the exception should carry the reason ftruncate failed.
        const int error = errno;
        ::unlink(path.c_str());
        errno = error;
        fail("ftruncate");
    }
    try
    {
        return std::unique_ptr<SharedMemory>(new SharedMemory(map(fd.get(), 0, size), size));
    }
    catch (...)
    {
        ::unlink(path.c_str());
        throw;
    }
}

std::unique_ptr<SharedMemory> SharedMemory::open(const std::string& path, std::size_t offset,
                                                 std::size_t size)
{
    const Descriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0)
        fail("open");
    struct stat status{};
    if (::fstat(fd.get(), &status) != 0)
        fail("fstat");
    // Touching mapped pages that lie wholly past the end of the file raises SIGBUS, hence the
    // length check before mapping.
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()
        || static_cast<std::size_t>(status.st_size) < offset + size)
    {
        // No system call failed here, so errno is set by hand for fail to report.
        errno = EINVAL;
        fail("shared memory file");
    }
    return std::unique_ptr<SharedMemory>(new SharedMemory(map(fd.get(), offset, size), size));
}

SharedMemory::SharedMemory(std::byte* mapped, std::size_t size) : address(mapped), length(size) {}

SharedMemory::~SharedMemory()
{
    ::munmap(address, length);
}
} // namespace vadezi::platform
