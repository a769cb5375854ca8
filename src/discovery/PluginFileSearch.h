#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <string>
#include <vector>

namespace vadezi
{
// Finds the plug-in files under the scan's folders, in place of JUCE's own folder walk: that
// one turns every directory entry's name into a JUCE string without checking it (invalid
// UTF-8 then writes past the string's buffer), follows a folder that links to itself without
// end, and cannot be stopped. Here each folder is entered once whatever the links that lead
// to it (by device and inode), no deeper than maxDepth below a search folder, the walk ends
// soon after `shouldStop` says so, and an entry whose name is not UTF-8 is left out with one
// log line, so that every identifier found can be sent as JSON and loaded again.
class PluginFileSearch final
{
public:
    enum class Kind
    {
        vst,  // files ending in .so, in folders at any depth (not inside .vst3 bundles)
        vst3, // bundles or files ending in .vst3, which are not looked into
        lv2,  // bundles: folders holding a manifest.ttl right inside a search folder, as LV2
              // hosts look for them, whatever their names
    };

    static constexpr int maxDepth = 16;

    // The candidates under each folder in turn, each folder's entries in name order.
    static juce::StringArray find(const juce::StringArray& folders, Kind kind,
                                  const std::function<bool()>& shouldStop);
};
} // namespace vadezi
