#include "platform/ChildChannelDirectory.h"

#include "../ScratchFolder.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace vadezi
{
namespace
{
// What is at the path, without following a symbolic link.
struct stat statusOf(const std::string& path)
{
    struct stat status
    {
    };
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

TEST(ChildChannelDirectory, MakesAMissingDirectoryPrivate)
{
    const ScratchFolder scratch;
    const auto path = scratch.path + "/channels";
    // Even a umask that takes the owner's own rights leaves the directory usable.
    const auto previous = ::umask(0277);
    const auto made = platform::makePrivateDirectory(path);
    ::umask(previous);
    ASSERT_TRUE(made);
    const auto status = statusOf(path);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_uid, ::geteuid());
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    EXPECT_TRUE(platform::makePrivateDirectory(path));
}

TEST(ChildChannelDirectory, RefusesWhatIsNotAPrivateDirectoryOfOurs)
{
    struct Case
    {
        const char* name;
        std::function<void(const std::string& path, const std::string& privateDirectory)> make;
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"a directory others may enter",
         [](const auto& path, const auto&) {
             ::mkdir(path.c_str(), 0700);
             ::chmod(path.c_str(), 0711);
         }},
        {"a directory the group may write to",
         [](const auto& path, const auto&) {
             ::mkdir(path.c_str(), 0700);
             ::chmod(path.c_str(), 0770);
         }},
        {"a symbolic link to a private directory of ours",
         [](const auto& path, const auto& privateDirectory) {
             ASSERT_EQ(::symlink(privateDirectory.c_str(), path.c_str()), 0);
         }},
        {"a file", [](const auto& path, const auto&) { juce::File(path).create(); }},
        {"a private directory of another user",
         [](const auto& path, const auto&) {
             ::mkdir(path.c_str(), 0700);
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        const ScratchFolder scratch;
        const auto privateDirectory = scratch.path + "/ours";
        ASSERT_TRUE(platform::makePrivateDirectory(privateDirectory));
        const auto path = scratch.path + "/channels";
        c.make(path, privateDirectory);
        const auto before = statusOf(path);

        EXPECT_FALSE(platform::makePrivateDirectory(path));
        const auto after = statusOf(path);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
    }
}

TEST(ChildChannelDirectory, IsInTheRuntimeDirectoryWhenThereIsOne)
{
    const ScratchFolder scratch;
    {
        const ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", scratch.path.c_str());
        EXPECT_EQ(platform::childChannelDirectory(), scratch.path + "/nimbrel-vadezi");
        EXPECT_EQ(statusOf(scratch.path + "/nimbrel-vadezi").st_mode & 07777, 0700u);
    }
    const auto shared = "/tmp/nimbrel-vadezi-" + std::to_string(::geteuid());
    for (const auto* runtime : {static_cast<const char*>(nullptr), "", "relative/runtime"})
    {
        SCOPED_TRACE(runtime == nullptr ? "unset" : runtime);
        const ScopedEnvironmentVariable variable("XDG_RUNTIME_DIR", runtime);
        EXPECT_EQ(platform::childChannelDirectory(), shared);
    }
}
} // namespace
} // namespace vadezi
