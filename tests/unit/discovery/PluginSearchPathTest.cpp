/*
 * Checks the folder list that a plug-in search path gives for one format, from the settings, an
 * environment variable and the folders on disk. The test makes real folders in a scratch
 * directory, because the expected lists leave out entries that are relative or don't exist.
 * LV2_PATH is set for one case at a time by a guard that puts the old value back, and lists are
 * compared whole, so a change of order fails as well.
 */
#include "discovery/PluginSearchPath.h"

#include "../ScratchFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

namespace vadezi
{
namespace
{
namespace fs = std::filesystem;

// Sets an environment variable for one test, or unsets it, and puts it back afterwards.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char* variableName, const std::optional<std::string>& value)
        : name(variableName)
    {
        // The old value is copied into a string before the variable changes, because a pointer
        // from getenv may not survive the setenv or unsetenv that follows.
        if (const char* before = std::getenv(name))
            previous = before;
        if (value.has_value())
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironment()
    {
        if (previous.has_value())
            ::setenv(name, previous->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // A copied guard would restore the variable a second time, perhaps over a value set since.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    // Kept as a pointer and not copied, so the name must outlive the guard; the test passes a
    // string literal.
    const char* name;
    // Empty when the variable was not set at all, which the destructor restores by unsetting it; a
    // variable set to "" is kept as an empty string.
    std::optional<std::string> previous;
};

std::vector<std::string> folders(const juce::FileSearchPath& path)
{
    std::vector<std::string> result;
    for (int i = 0; i < path.getNumPaths(); ++i)
        result.push_back(path[i].getFullPathName().toStdString());
    return result;
}

TEST(PluginSearchPath, Lv2FoldersComeFromLv2PathOrTheDefaultsThenTheSettings)
{
    ScratchFolder scratch;
    const fs::path root = scratch.path;
    for (const auto* name : {"env-a", "env-b", "mine", "vst"})
        fs::create_directory(root / name);
    const auto at = [&root](const char* name) { return (root / name).string(); };

    SearchPathSettings settings;
    // Only the first entry is expected in results: the second is relative and the third was never
    // created.
    settings.lv2SearchPaths = {at("mine"), "relative/lv2", at("absent")};
    settings.vstSearchPaths = {at("vst")};
    settings.useVstDefaultSearchPaths = false;

    struct Case
    {
        const char* what;
        std::optional<std::string> lv2Path;
        bool useDefaults;
        std::vector<std::string> expected;
    };
    const auto envPath = at("env-a") + ":relative:" + at("absent") + ":" + at("env-b");
    const std::vector<Case> cases{
        // Only existing absolute folders, in order.
        {"LV2_PATH in place of the defaults", envPath, true, {at("env-a"), at("env-b"), at("mine")}},
        {"LV2_PATH unused without the defaults", envPath, false, {at("mine")}},
    };
    for (const auto& [what, lv2Path, useDefaults, expected] : cases)
    {
        // Lives for one pass of the loop, so the variable is restored before the next case sets
        // it.
        const ScopedEnvironment environment("LV2_PATH", lv2Path);
        settings.useLv2DefaultSearchPaths = useDefaults;
        EXPECT_EQ(folders(PluginSearchPath::forFormat("LV2", settings)), expected) << what;
    }
    {
        // Without LV2_PATH, the default folders that exist here: Debian's packages install
        // into /usr/lib/lv2, which the test machine has.
        const ScopedEnvironment environment("LV2_PATH", std::nullopt);
        settings.useLv2DefaultSearchPaths = true;
        const auto found = folders(PluginSearchPath::forFormat("LV2", settings));
        EXPECT_NE(std::find(found.begin(), found.end(), "/usr/lib/lv2"), found.end());
        // The settings' own folders come after the defaults, so the single valid one is last.
        EXPECT_EQ(found.back(), at("mine"));
    }
    // Each format has its own list.
    EXPECT_EQ(folders(PluginSearchPath::forFormat("VST", settings)),
              std::vector<std::string>{at("vst")});
}
} // namespace
} // namespace vadezi
