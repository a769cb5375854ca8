#include "platform/ChildChannelDirectory.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vadezi::platform
{
bool makePrivateDirectory(const std::string& path)
{
    const auto created = ::mkdir(path.c_str(), 0700) == 0;
    if (!created && errno != EEXIST)
        return false;
    // Checked through a descriptor of the directory itself, so that a symbolic link or a
    // replacement between the check and the use cannot pass.
    const auto fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status
    {
    };
    // A umask that masks owner bits would leave a new directory without some of the owner's
    // rights, and an existing one is only taken as it is.
    const auto ok = (!created || ::fchmod(fd, 0700) == 0) && ::fstat(fd, &status) == 0 &&
                    S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
                    (status.st_mode & 07777) == 0700;
    ::close(fd);
    return ok;
}

std::optional<std::string> childChannelDirectory()
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in this program changes its environment.
    const auto* runtime = std::getenv("XDG_RUNTIME_DIR");
    const auto path = runtime != nullptr && runtime[0] == '/'
                          ? std::string(runtime) + "/nimbrel-vadezi"
                          : "/tmp/nimbrel-vadezi-" + std::to_string(::geteuid());
    if (!makePrivateDirectory(path))
        return std::nullopt;
    return path;
}
} // namespace vadezi::platform
