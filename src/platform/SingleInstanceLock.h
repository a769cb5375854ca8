#pragma once

#include <memory>
#include <string>

namespace vadezi::platform
{
// A lock on a file that only one process can hold at a time; the system releases it when its
// holder ends, however it ends.
class SingleInstanceLock
{
public:
    // Nothing when another process holds the lock (or the file cannot be opened).
    static std::unique_ptr<SingleInstanceLock> acquire(const std::string& path);
    ~SingleInstanceLock();

    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

private:
    explicit SingleInstanceLock(int descriptor) : fd(descriptor) {}
    int fd;
};
} // namespace vadezi::platform
