/*
 * Tests which directories makePrivateDirectory creates, accepts or refuses, and where
 * childChannelDirectory puts its own. Tests that can choose the location use a scratch folder. The
 * fallback has a fixed path in /tmp, so its check runs in a forked child with a /tmp of its own,
 * and the answer comes back as the child's exit status.
 */
#include "platform/ChildChannelDirectory.h"

#include "../ScratchFolder.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vadezi
{
namespace
{
// What is at the path, without following a symbolic link.
struct stat statusOf(const std::string& path)
{
    // Zeroed, so a failed lstat leaves a mode and owner of 0 rather than stray values.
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
    // The umask belongs to the whole process, so it is put back before the first assertion can
    // leave the test.
    const auto made = platform::makePrivateDirectory(path);
    ::umask(previous);
    ASSERT_TRUE(made);
    const auto status = statusOf(path);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_uid, ::geteuid());
    // mkdir with 0700 under umask 0277 alone would give 0500. The mask 07777 also takes in the
    // set-user-ID, set-group-ID and sticky bits.
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    // A directory that is already there and private is accepted.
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
             // The target itself would pass, so a refusal can only come from looking at the link
             // and not through it.
             ASSERT_EQ(::symlink(privateDirectory.c_str(), path.c_str()), 0);
         }},
        {"a file", [](const auto& path, const auto&) { juce::File(path).create(); }},
        {"a private directory of another user",
         [](const auto& path, const auto&) {
             ::mkdir(path.c_str(), 0700);
             // Giving a directory away needs root, so the test passes over this case for other
             // users.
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
        // Refusing must change nothing: a directory with mode 0711 keeps it instead of being
        // tightened to 0700.
        const auto before = statusOf(path);

        EXPECT_FALSE(platform::makePrivateDirectory(path));
        const auto after = statusOf(path);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
    }
}

// Runs `check` in a child process that sees an empty /tmp of its own (a tmpfs in a mount
// namespace of its own), so that nothing it makes there outlives it or meets what others made.
// Whether `check` held; nothing when no such namespace can be had here.
std::optional<bool> withPrivateTmp(const std::function<bool()>& check)
{
    // Read before the fork, because in a new user namespace the ids are unmapped until the maps
    // below are written.
    const auto uid = std::to_string(::geteuid());
    const auto gid = std::to_string(::getegid());
    const auto child = ::fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0)
    {
        // Counts only a complete write as success. An unprivileged process must deny setgroups
        // before the kernel lets it write gid_map, hence the order below.
        const auto write = [](const char* path, const std::string& text) {
            const auto fd = ::open(path, O_WRONLY | O_CLOEXEC);
            const auto written = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
            if (fd >= 0)
                ::close(fd);
            return written;
        };
        // Root may make a mount namespace at once; another user first needs a user namespace,
        // in which it stays the same user.
        if (::unshare(CLONE_NEWNS) != 0 &&
            (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
             !write("/proc/self/setgroups", "deny") ||
             !write("/proc/self/uid_map", uid + " " + uid + " 1") ||
             !write("/proc/self/gid_map", gid + " " + gid + " 1")))
            ::_exit(2);
        // Mounts are made private first, or the tmpfs could spread to the namespace this one was
        // copied from.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
            ::_exit(2);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    // The child exits with 0 when the check held, 1 when it did not and 2 when it got no
    // namespace. A crash or another status is a failure, not a reason to skip.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 2)
        return false;
    if (WEXITSTATUS(status) == 2)
        return std::nullopt;
    return WEXITSTATUS(status) == 0;
}

TEST(ChildChannelDirectory, IsInTheRuntimeDirectoryWhenThereIsOne)
{
    const ScratchFolder scratch;
    const ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", scratch.path.c_str());
    EXPECT_EQ(platform::childChannelDirectory(), scratch.path + "/nimbrel-vadezi");
    EXPECT_EQ(statusOf(scratch.path + "/nimbrel-vadezi").st_mode & 07777, 0700u);
}

TEST(ChildChannelDirectory, IsAPrivateDirectoryInTmpWithoutAnAbsoluteRuntimeDirectory)
{
    const auto shared = "/tmp/nimbrel-vadezi-" + std::to_string(::geteuid());
    const auto held = withPrivateTmp([&] {
        for (const auto* runtime : {static_cast<const char*>(nullptr), "", "relative/runtime"})
        {
            const ScopedEnvironmentVariable variable("XDG_RUNTIME_DIR", runtime);
            const auto directory = platform::childChannelDirectory();
            if (directory != shared)
            {
                // Written to stderr because a GoogleTest failure recorded in the child would be
                // lost with it.
                std::fprintf(stderr, "XDG_RUNTIME_DIR %s: %s\n", runtime ? runtime : "unset",
                             directory ? directory->c_str() : "none");
                return false;
            }
        }
        // Looked at inside the child, since its /tmp is gone once it exits.
        struct stat status
        {
        };
        return ::lstat(shared.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
               status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0700;
    });
    if (!held.has_value())
        GTEST_SKIP() << "no mount namespace can be made here for a /tmp of the test's own";
    EXPECT_TRUE(*held) << shared;
}
} // namespace
} // namespace vadezi
