/*
 * Works out which folders a scan looks in. forFormat starts from the format's default folders if
 * the settings ask for them, adds the user's own, and then drops those that do not exist or lie
 * inside another. storedSettings supplies the saved choices, and readIntoLv2Format makes a JUCE
 * LV2 format read folders outside its defaults. Nothing is cached here: the environment, the
 * settings file and the disk are consulted on each call.
 */
#include "discovery/PluginSearchPath.h"

#include "base/Log.h"
#include "base/Settings.h"
#include "base/Utf8.h"

namespace vadezi
{
namespace
{
juce::FileSearchPath vstDefaults()
{
    auto path = juce::VSTPluginFormat().getDefaultLocationsToSearch();
    // Linux VST2 plug-ins also live in "lxvst" folders (Debian's Dragonfly, for one), which
    // JUCE leaves out unless VST_PATH names them; VST_PATH, when set, has the last word.
    if (juce::SystemStats::getEnvironmentVariable("VST_PATH", {}).isEmpty())
        for (const auto* folder : {"/usr/lib/lxvst", "/usr/local/lib/lxvst", "~/.lxvst"})
            path.add(juce::File(folder));
    return path;
}

juce::FileSearchPath lv2Defaults()
{
    juce::FileSearchPath path;
    // LV2_PATH replaces the defaults altogether. "/opt/lv2:plugins:" gives just /opt/lv2, because
    // relative and empty parts are dropped; if no part is absolute, the result is empty and the
    // defaults are not used instead.
    if (const auto fromEnvironment = juce::SystemStats::getEnvironmentVariable("LV2_PATH", {});
        fromEnvironment.isNotEmpty())
    {
        for (const auto& folder : juce::StringArray::fromTokens(fromEnvironment, ":", {}))
            if (juce::File::isAbsolutePath(folder))
                path.add(juce::File(folder));
        return path;
    }
    // JUCE's own list leaves out Debian's multiarch folder.
    for (const auto* folder : {"~/.lv2", "/usr/local/lib/lv2", "/usr/lib/lv2",
                               "/usr/lib/" VADEZI_LIBRARY_ARCHITECTURE "/lv2"})
        path.add(juce::File(folder));
    return path;
}
} // namespace

juce::FileSearchPath PluginSearchPath::forFormat(const juce::String& formatName,
                                                 const SearchPathSettings& settings)
{
    // Any name other than these two is treated as VST, both for the defaults and for the user's
    // folders.
    const bool vst3 = formatName == "VST3";
    const bool lv2 = formatName == "LV2";
    juce::FileSearchPath path;
    if (vst3 && settings.useVst3DefaultSearchPaths)
        path = juce::VST3PluginFormat().getDefaultLocationsToSearch();
    else if (lv2 && settings.useLv2DefaultSearchPaths)
        path = lv2Defaults();
    else if (!vst3 && !lv2 && settings.useVstDefaultSearchPaths)
        path = vstDefaults();

    const auto& folders = vst3  ? settings.vst3SearchPaths
                          : lv2 ? settings.lv2SearchPaths
                                : settings.vstSearchPaths;
    for (const auto& folder : folders)
    {
        if (const auto text = utf8::toJuceString(folder);
            text.has_value() && juce::File::isAbsolutePath(*text))
            path.add(juce::File(*text));
        else
            logLine("scan: Leaving out the search folder ", escapeForLog(folder),
                    ": not an absolute UTF-8 path");
    }
    // Runs backwards because removing a folder shifts the ones after it: taking out index 1 of
    // three leaves index 0, the next to be tested, where it was.
    for (int i = path.getNumPaths(); --i >= 0;)
        if (!path[i].isDirectory())
            path.remove(i);
    // With /usr/lib and /usr/lib/vst both present, only /usr/lib stays.
    path.removeRedundantPaths();
    return path;
}

SearchPathSettings PluginSearchPath::storedSettings()
{
    const juce::PropertiesFile file(settings::fileOptions());
    // A missing value, or one that is not XML, falls through to default settings.
    if (const auto stored = file.getXmlValue(settings::searchPathsKey))
        return SearchPathSettings::fromXml(*stored);
    return {};
}

void PluginSearchPath::readIntoLv2Format(juce::AudioPluginFormat& lv2,
                                         const juce::FileSearchPath& folders)
{
    // The format has read its default folders already, so only the others are worth reading.
    const auto known = lv2.getDefaultLocationsToSearch();
    juce::FileSearchPath more;
    for (int i = 0; i < folders.getNumPaths(); ++i)
    {
        bool isKnown = false;
        for (int j = 0; j < known.getNumPaths() && !isKnown; ++j)
            isKnown = known[j] == folders[i];
        if (!isKnown)
            more.add(folders[i]);
    }
    // Called for its side effect of loading the bundles in these folders into the format; the
    // identifiers it returns are not needed. The false keeps the search out of subfolders.
    if (more.getNumPaths() > 0)
        lv2.searchPathsForPlugins(more, false);
}
} // namespace vadezi
