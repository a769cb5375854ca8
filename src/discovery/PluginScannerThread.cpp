#include "discovery/PluginScannerThread.h"

#include "base/Log.h"
#include "base/Utf8.h"
#include "discovery/CustomPluginScanner.h"
#include "discovery/PluginFileSearch.h"

namespace vadezi
{
class PluginScannerThread::ScanJob final : public juce::ThreadPoolJob
{
public:
    // Reports the names of files that were really scanned: JUCE's directory scanner also names
    // blacklisted files, which it skips, and files whose scan failed.
    ScanJob(juce::PluginDirectoryScanner& directoryScanner,
            const std::function<void(std::string_view)>& progress,
            const std::function<bool(const juce::String&)>& scanned)
        : juce::ThreadPoolJob("pluginscan"), scanner(directoryScanner), onProgress(progress),
          wasScanned(scanned)
    {
    }

    JobStatus runJob() override
    {
        juce::String name;
        while (scanner.scanNextFile(true, name))
        {
            if (shouldExit())
                break;
            if (name.isNotEmpty() && wasScanned(name))
                onProgress(name.toStdString());
            name.clear();
        }
        return jobHasFinished;
    }

private:
    juce::PluginDirectoryScanner& scanner;
    const std::function<void(std::string_view)>& onProgress;
    const std::function<bool(const juce::String&)>& wasScanned;
};

PluginScannerThread::PluginScannerThread(PluginLists::XmlByArchitecture lists,
                                         SearchPathSettings settings,
                                         std::vector<std::string> architectureNames,
                                         Callbacks scanCallbacks, ScanOptions scanOptions)
    : juce::Thread("Plugin scanner thread"), previousLists(std::move(lists)),
      searchPathSettings(std::move(settings)), architectures(std::move(architectureNames)),
      callbacks(std::move(scanCallbacks)), options(std::move(scanOptions))
{
    startThread();
}

PluginScannerThread::~PluginScannerThread()
{
    stopThread(-1);
}

void PluginScannerThread::run()
{
    try
    {
        callbacks.onComplete(scan());
    }
    catch (const std::exception& error)
    {
        callbacks.onError(error.what());
    }
    catch (...)
    {
        callbacks.onError({});
    }
}

juce::FileSearchPath PluginScannerThread::searchPathFor(juce::AudioPluginFormat& format,
                                                        const SearchPathSettings& settings)
{
    const bool vst3 = format.getName() == "VST3";
    juce::FileSearchPath path;
    if (vst3 ? settings.useVst3DefaultSearchPaths : settings.useVstDefaultSearchPaths)
    {
        path = format.getDefaultLocationsToSearch();
        // Linux VST2 plug-ins also live in "lxvst" folders (Debian's Dragonfly, for one), which
        // JUCE leaves out unless VST_PATH names them; VST_PATH, when set, has the last word.
        if (!vst3 && juce::SystemStats::getEnvironmentVariable("VST_PATH", {}).isEmpty())
            for (const auto* folder : {"/usr/lib/lxvst", "/usr/local/lib/lxvst", "~/.lxvst"})
                path.add(juce::File(folder));
    }
    for (const auto& folder : vst3 ? settings.vst3SearchPaths : settings.vstSearchPaths)
    {
        if (const auto text = utf8::toJuceString(folder);
            text.has_value() && juce::File::isAbsolutePath(*text))
            path.add(juce::File(*text));
        else
            logLine("scan: Leaving out the search folder ", escapeForLog(folder),
                    ": not an absolute UTF-8 path");
    }
    for (int i = path.getNumPaths(); --i >= 0;)
        if (!path[i].isDirectory())
            path.remove(i);
    path.removeRedundantPaths();
    return path;
}

PluginLists::XmlByArchitecture PluginScannerThread::scan()
{
    juce::VST3PluginFormat vst3;
    juce::VSTPluginFormat vst;
    juce::AudioPluginFormat* formats[] = {&vst3, &vst};
    PluginLists::XmlByArchitecture result;
    juce::StringArray skipFiles;

    const auto logBlacklist = [](const juce::KnownPluginList& list) {
        for (const auto& entry : list.getBlacklistedFiles())
            logLine("scan:  ", entry);
    };

    for (const auto& architecture : architectures)
    {
        juce::KnownPluginList list;
        if (const auto previous = previousLists.find(architecture);
            previous != previousLists.end() && previous->second != nullptr)
            list.recreateFromXml(*previous->second);

        logLine("scan: Scanning for architecture ", architecture, " with blacklist:");
        logBlacklist(list);
        auto customScanner = std::make_unique<CustomPluginScanner>(architecture, skipFiles,
                                                                   options.scannerExecutable);
        const auto* custom = customScanner.get();
        list.setCustomScanner(std::move(customScanner));
        const auto blacklisted = list.getBlacklistedFiles();
        const std::function<bool(const juce::String&)> wasScanned =
            [&blacklisted, custom](const juce::String& file) {
                return !blacklisted.contains(file) && !custom->hasFailed(file);
            };

        for (auto* format : formats)
        {
            const auto path = searchPathFor(*format, searchPathSettings);
            printLine("scan: Search path for ", format->getName(), ": ", path.toString());

            // JUCE's scanner with the files our own walk found (see PluginFileSearch); given no
            // folders, it walks none itself.
            auto directoryScanner = std::make_unique<juce::PluginDirectoryScanner>(
                list, *format, juce::FileSearchPath(), true, juce::File(), true);
            juce::StringArray folders;
            for (int i = 0; i < path.getNumPaths(); ++i)
                folders.add(path[i].getFullPathName());
            directoryScanner->setFilesOrIdentifiersToScan(PluginFileSearch::find(
                folders,
                format == &vst3 ? PluginFileSearch::Kind::vst3 : PluginFileSearch::Kind::vst,
                [this] { return threadShouldExit(); }));
            if (threadShouldExit())
                throw std::runtime_error("Early thread termination requested");
            auto pool = std::make_unique<juce::ThreadPool>(options.jobs);
            for (int i = 0; i < options.jobs; ++i)
                pool->addJob(new ScanJob(*directoryScanner, callbacks.onProgress, wasScanned),
                             true);

            while (pool->getNumJobs() > 0 && !threadShouldExit())
                wait(50);
            pool->removeAllJobs(true, -1);
            if (threadShouldExit())
                throw std::runtime_error("Early thread termination requested");
            pool.reset();
            directoryScanner.reset();
        }

        for (const auto& type : list.getTypes())
            skipFiles.add(type.fileOrIdentifier);
        result.emplace(architecture, list.createXml());

        logLine("scan: Scan finished for architecture ", architecture, " with blacklist:");
        logBlacklist(list);
        logLine("---");
    }
    return result;
}
} // namespace vadezi
