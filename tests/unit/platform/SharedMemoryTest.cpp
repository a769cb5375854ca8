/*
 * Checks memory and wake-ups that are shared through file system paths, with two openings of one
 * path inside a single process. Each test works in a ScratchFolder of its own. The memory tests
 * write through one mapping and read through the other, then try paths that must be refused. The
 * fifo tests count wake-ups with poll and drain.
 */
#include "platform/SharedMemory.h"
#include "platform/WakeFifo.h"

#include "../ScratchFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <unistd.h>

namespace vadezi::platform
{
namespace
{
TEST(SharedMemory, ASecondMappingSeesTheFirstOnesBytesFromItsOffset)
{
    ScratchFolder folder;
    const auto path = folder.path + "/memory";
    const auto made = SharedMemory::create(path, 3 * 4096);
    // Byte 5 of the second page: a mapping that starts at offset 4096 has it at index 5.
    made->data()[4096 + 5] = std::byte{42};
    const auto opened = SharedMemory::open(path, 4096, 4096);
    EXPECT_EQ(opened->data()[5], std::byte{42});
    opened->data()[6] = std::byte{7};
    EXPECT_EQ(made->data()[4096 + 6], std::byte{7});
}

// The paths come over a channel: whatever is found there must be the file the host made.
TEST(SharedMemory, RefusesAnExistingPathALinkAndAFileTooShort)
{
    ScratchFolder folder;
    const auto path = folder.path + "/memory";
    const auto made = SharedMemory::create(path, 4096);
    EXPECT_THROW(SharedMemory::create(path, 4096), std::system_error);
    EXPECT_THROW(SharedMemory::open(path, 0, 2 * 4096), std::system_error);
    // The length alone would fit the file of 4096 bytes, but offset plus length ends at 8192.
    EXPECT_THROW(SharedMemory::open(path, 4096, 4096), std::system_error);
    const auto link = folder.path + "/link";
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    EXPECT_THROW(SharedMemory::open(link, 0, 4096), std::system_error);
    EXPECT_THROW(SharedMemory::open(folder.path + "/fifo-or-nothing", 0, 4096), std::system_error);
}

TEST(WakeFifo, AWakeUpReachesAnotherOpeningWhicheverOpensFirstAndDrainsOnce)
{
    ScratchFolder folder;
    const auto path = folder.path + "/wake";
    wake_fifo::make(path);
    EXPECT_THROW(wake_fifo::make(path), std::system_error);
    const int waker = wake_fifo::open(path);
    wake_fifo::wake(waker);
    // Both wake-ups come before the sleeper opens; the waker's open descriptor keeps them in the
    // fifo.
    wake_fifo::wake(waker);
    const int sleeper = wake_fifo::open(path);
    pollfd entry{sleeper, POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 1000), 1);
    EXPECT_EQ(wake_fifo::drain(sleeper), 2);
    // A timeout of 0 only asks whether the drain left anything.
    EXPECT_EQ(::poll(&entry, 1, 0), 0);
    ::close(waker);
    ::close(sleeper);
}

TEST(WakeFifo, RefusesWhatIsNoFifo)
{
    ScratchFolder folder;
    const auto path = folder.path + "/file";
    ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_THROW(wake_fifo::open(path), std::system_error);
    const auto link = folder.path + "/link";
    wake_fifo::make(folder.path + "/wake");
    ASSERT_EQ(::symlink((folder.path + "/wake").c_str(), link.c_str()), 0);
    EXPECT_THROW(wake_fifo::open(link), std::system_error);
}
} // namespace
} // namespace vadezi::platform
