/*
 * Collects plug-in paths of one kind from a list of folders. find runs a single Walk over them, so
 * the record of visited folders and the results are shared. Within it, folder lists and filters
 * names, entry decides whether a path is a plug-in, and subfolders go back to folder one level
 * deeper. A stop request ends the walk early and keeps what was found so far.
 */
#include "discovery/PluginFileSearch.h"

#include "base/Log.h"
#include "base/Utf8.h"

#include <algorithm>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <utility>

namespace vadezi
{
namespace
{
bool endsWithIgnoringCase(const std::string& name, std::string_view suffix)
{
    // The strict size test rejects a name that is only the suffix, such as ".so", and keeps
    // std::equal from reading past the start of name.
    return name.size() > suffix.size() &&
           std::equal(suffix.rbegin(), suffix.rend(), name.rbegin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

class Walk
{
public:
    // Keeps only a reference to stop, which must outlive the Walk.
    Walk(PluginFileSearch::Kind searchKind, const std::function<bool()>& stop)
        : kind(searchKind), shouldStop(stop)
    {
    }

    void folder(const std::string& path, int depth)
    {
        struct stat status
        {
        };
        // stat follows symbolic links, so the device and inode pair identifies the real folder: a
        // link back to a parent ends here instead of looping.
        if (depth > PluginFileSearch::maxDepth || ::stat(path.c_str(), &status) != 0 ||
            !S_ISDIR(status.st_mode) || !visited.emplace(status.st_dev, status.st_ino).second)
            return;
        for (const auto& name : entriesOf(path))
        {
            if (shouldStop())
                return;
            const auto child = path.ends_with('/') ? path + name : path + "/" + name;
            // entry dereferences the result of toJuceString unchecked and relies on this test.
            if (!utf8::isValid(child))
            {
                logLine("scan: Leaving out ", escapeForLog(child), ": its name is not UTF-8");
                continue;
            }
            entry(child, name, depth);
        }
    }

    juce::StringArray found;

private:
    void entry(const std::string& path, const std::string& name, int depth)
    {
        struct stat status
        {
        };
        // A dangling link fails here and is passed over.
        if (::stat(path.c_str(), &status) != 0)
            return;
        if (kind == PluginFileSearch::Kind::lv2)
        {
            struct stat manifest
            {
            };
            // Bundles count only directly inside a search folder; an LV2 search does not descend
            // further.
            if (depth == 0 && S_ISDIR(status.st_mode) &&
                ::stat((path + "/manifest.ttl").c_str(), &manifest) == 0 &&
                S_ISREG(manifest.st_mode))
                found.add(*utf8::toJuceString(path));
            return;
        }
        const bool vst3Bundle =
            kind == PluginFileSearch::Kind::vst3 && endsWithIgnoringCase(name, ".vst3");
        const bool vstFile = kind == PluginFileSearch::Kind::vst && S_ISREG(status.st_mode) &&
                             endsWithIgnoringCase(name, ".so");
        if (vst3Bundle || vstFile)
            found.add(*utf8::toJuceString(path));
        // A bundle is one plug-in, never searched inside.
        else if (S_ISDIR(status.st_mode) && !endsWithIgnoringCase(name, ".vst3"))
            folder(path, depth + 1);
    }

    static std::vector<std::string> entriesOf(const std::string& path)
    {
        std::vector<std::string> names;
        DIR* directory = ::opendir(path.c_str());
        if (directory == nullptr)
            return names;
        // NOLINTNEXTLINE(concurrency-mt-unsafe): readdir is safe on a stream that one thread reads.
        while (const auto* entry = ::readdir(directory))
        {
            const std::string_view name(entry->d_name);
            if (name != "." && name != "..")
                names.emplace_back(name);
        }
        ::closedir(directory);
        // readdir promises no order, so sorting makes the results repeatable.
        std::sort(names.begin(), names.end());
        return names;
    }

    const PluginFileSearch::Kind kind;
    const std::function<bool()>& shouldStop;
    std::set<std::pair<dev_t, ino_t>> visited;
};
} // namespace

juce::StringArray PluginFileSearch::find(const juce::StringArray& folders, Kind kind,
                                         const std::function<bool()>& shouldStop)
{
    Walk walk(kind, shouldStop);
    for (const auto& folder : folders)
    {
        if (shouldStop())
            break;
        walk.folder(folder.toStdString(), 0);
    }
    // found is a member, so without std::move it would be copied.
    return std::move(walk.found);
}
} // namespace vadezi
