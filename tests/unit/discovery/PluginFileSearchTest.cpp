/*
 * Builds small folder trees on disk and checks which paths PluginFileSearch::find returns for each
 * plugin kind. The trees are made with touch inside a ScratchFolder, and sortedFound runs the
 * search and puts the result in a fixed order for comparison. Links, nesting depth, bundle layout,
 * malformed names and the stop callback are covered.
 */
#include "discovery/PluginFileSearch.h"

#include "../ScratchFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vadezi
{
namespace
{
namespace fs = std::filesystem;

void touch(const fs::path& file)
{
    fs::create_directories(file.parent_path());
    // The stream is a temporary, so the file is written and closed before the search starts.
    std::ofstream(file) << "x";
}

std::vector<std::string> sortedFound(const std::string& folder, PluginFileSearch::Kind kind,
                                     const std::function<bool()>& stop = [] { return false; })
{
    std::vector<std::string> found;
    for (const auto& file : PluginFileSearch::find(juce::StringArray(folder), kind, stop))
        found.push_back(file.toStdString());
    // Directory order is not fixed, so expected lists must be sorted too. Duplicates are kept, so
    // a file found twice fails the comparison.
    std::sort(found.begin(), found.end());
    return found;
}

TEST(PluginFileSearch, FindsEachKindOncePastLinksThatLoopAndNoDeeperThanTheLimit)
{
    ScratchFolder scratch;
    const fs::path root = scratch.path;
    touch(root / "a.so");
    touch(root / "UPPER.SO");
    touch(root / "readme.txt");
    touch(root / "sub" / "b.so");
    // A VST3 bundle: listed as a whole for VST3, never looked into for VST.
    touch(root / "c.vst3" / "Contents" / "x86_64-linux" / "c.so");
    touch(root / "d.vst3");
    // The first two links lead back to the root and the third is a second way into sub; b.so must
    // still be listed once.
    fs::create_directory_symlink(".", root / "self");
    fs::create_directory_symlink("..", root / "sub" / "parent");
    fs::create_directory_symlink(root / "sub", root / "zz-again");
    fs::path deep = root;
    // Goes one folder past the limit: the file at maxDepth must be found and the one at maxDepth +
    // 1 must not.
    for (int depth = 1; depth <= PluginFileSearch::maxDepth + 1; ++depth)
    {
        deep /= "d" + std::to_string(depth);
        touch(deep / ("at" + std::to_string(depth) + ".so"));
    }

    const auto vst = sortedFound(scratch.path, PluginFileSearch::Kind::vst);
    std::vector<std::string> expected{(root / "UPPER.SO").string(), (root / "a.so").string(),
                                      (root / "sub" / "b.so").string()};
    fs::path within = root;
    for (int depth = 1; depth <= PluginFileSearch::maxDepth; ++depth)
    {
        within /= "d" + std::to_string(depth);
        expected.push_back((within / ("at" + std::to_string(depth) + ".so")).string());
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(vst, expected);

    EXPECT_EQ(sortedFound(scratch.path, PluginFileSearch::Kind::vst3),
              (std::vector<std::string>{(root / "c.vst3").string(), (root / "d.vst3").string()}));
}

TEST(PluginFileSearch, FindsLv2BundlesRightInsideTheSearchFolder)
{
    ScratchFolder scratch;
    const fs::path root = scratch.path;
    touch(root / "eq.lv2" / "manifest.ttl");
    // The manifest makes the bundle, not the .lv2 suffix. The other entries fail in turn: no
    // manifest, one level too deep, a manifest in the search folder itself, and a folder named
    // like the manifest.
    touch(root / "any-name" / "manifest.ttl");
    touch(root / "no-manifest.lv2" / "eq.ttl");
    touch(root / "deeper" / "inner.lv2" / "manifest.ttl");
    touch(root / "manifest.ttl");
    fs::create_directory(root / "folder-manifest.lv2");
    fs::create_directory(root / "folder-manifest.lv2" / "manifest.ttl");
    EXPECT_EQ(sortedFound(scratch.path, PluginFileSearch::Kind::lv2),
              (std::vector<std::string>{(root / "any-name").string(), (root / "eq.lv2").string()}));
}

TEST(PluginFileSearch, LeavesOutNamesThatAreNotUtf8AndStopsWhenAsked)
{
    ScratchFolder scratch;
    const fs::path root = scratch.path;
    touch(root / "Caf\xE9.so");
    // The file's own name is fine, but its path contains the malformed folder name, so it is left
    // out too.
    touch(root / "\xC1\x81" / "inside.so");
    touch(root / "Caf\xC3\xA9.so");
    EXPECT_EQ(sortedFound(scratch.path, PluginFileSearch::Kind::vst),
              std::vector<std::string>{(root / "Caf\xC3\xA9.so").string()});

    for (int i = 0; i < 50; ++i)
        touch(root / ("many" + std::to_string(i)) / "p.so");
    // The callback answers false five times and true from the sixth call on. A few more calls are
    // tolerated, but far fewer than the 51 listable files may come back.
    int asked = 0;
    const auto found =
        sortedFound(scratch.path, PluginFileSearch::Kind::vst, [&asked] { return ++asked > 5; });
    EXPECT_LE(asked, 10);
    EXPECT_LT(found.size(), 5u);
}
} // namespace
} // namespace vadezi
