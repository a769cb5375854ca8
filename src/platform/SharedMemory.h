#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace vadezi::platform
{
// A file in a private directory mapped into memory, shared with the other processes that map
// it. The maker removes the path once every process has mapped it; the memory lives until the
// last mapping goes. Any thread; the functions make system calls and belong outside audio code.
class SharedMemory final
{
public:
    // Makes the file exclusively (mode 0600) with the size, zero-filled, and maps all of it.
    // Throws std::system_error.
    static std::unique_ptr<SharedMemory> create(const std::string& path, std::size_t size);
    // Maps `size` bytes from `offset` (a multiple of the page size) of a file this user made
    // (a regular file, not a link, at least offset + size long). Throws std::system_error.
    static std::unique_ptr<SharedMemory> open(const std::string& path, std::size_t offset,
                                              std::size_t size);
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    std::byte* data() const { return address; }
    std::size_t size() const { return length; }

private:
    SharedMemory(std::byte* address, std::size_t length);

    std::byte* const address;
    const std::size_t length;
};
} // namespace vadezi::platform
