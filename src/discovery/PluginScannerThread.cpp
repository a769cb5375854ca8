/*
 * Runs one plug-in scan on a thread of its own and reports the outcome through callbacks. For each
 * architecture, scan restores the previous list, gives it a CustomPluginScanner, takes the VST3
 * files, the VST files and the LV2 URIs through scanIdentifiers in that order, and keeps the list
 * as XML. scanIdentifiers lets a pool of ScanJobs share one JUCE directory scanner, so onProgress
 * is called from pool threads, possibly several at once, while onComplete and onError are called
 * from the scan thread. A stop request noticed on the way becomes an exception that unwinds scan
 * and arrives at onError.
 */
#include "discovery/PluginScannerThread.h"

#include "base/Log.h"
#include "discovery/CustomPluginScanner.h"
#include "discovery/Lv2ScanFormat.h"
#include "discovery/PluginFileSearch.h"
#include "discovery/PluginSearchPath.h"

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
        // Each call takes the next identifier from the shared scanner, so a slow file holds up one
        // job while the others go on. With true, files whose listing is up to date are not scanned
        // again.
        while (scanner.scanNextFile(true, name))
        {
            if (shouldExit())
                break;
            if (name.isNotEmpty() && wasScanned(name))
                onProgress(name.toStdString());
            // JUCE leaves the name untouched for a file it need not scan; without clearing, the
            // previous file would be reported again.
            name.clear();
        }
        return jobHasFinished;
    }

private:
    // References only: the scanner, the callback and the test must outlive the job, which
    // scanIdentifiers ensures by waiting for the pool to empty.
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
    // Must stay the last step, as run uses the members from the new thread straight away.
    startThread();
}

PluginScannerThread::~PluginScannerThread()
{
    // Waits without a time limit, so the thread is not killed in mid-scan, and does so here, while
    // the members that run uses still exist.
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
        // The text belongs to the exception, so a callback that wants to keep it has to copy it.
        callbacks.onError(error.what());
    }
    catch (...)
    {
        // Something not derived from std::exception carries no text to pass on, so the error is
        // empty.
        callbacks.onError({});
    }
}

PluginLists::XmlByArchitecture PluginScannerThread::scan()
{
    juce::VST3PluginFormat vst3;
    juce::VSTPluginFormat vst;
    PluginLists::XmlByArchitecture result;
    // Collects the identifiers listed for the architectures done so far; it is empty for the
    // first.
    juce::StringArray skipFiles;

    const auto logBlacklist = [](const juce::KnownPluginList& list) {
        for (const auto& entry : list.getBlacklistedFiles())
            logLine("scan:  ", entry);
    };
    const auto stopRequested = [this] { return threadShouldExit(); };
    const auto foldersFor = [this](const juce::String& formatName) {
        const auto path = PluginSearchPath::forFormat(formatName, searchPathSettings);
        printLine("scan: Search path for ", formatName, ": ", path.toString());
        juce::StringArray folders;
        for (int i = 0; i < path.getNumPaths(); ++i)
            folders.add(path[i].getFullPathName());
        return folders;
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
        // The list takes ownership of the scanner, so this pointer is good for as long as the
        // list, that is, to the end of this pass of the loop.
        auto* custom = customScanner.get();
        list.setCustomScanner(std::move(customScanner));
        // A copy made before anything is scanned, so it names the files that will be skipped. A
        // file that fails during this scan is not in it and is recognised by hasFailed.
        const auto blacklisted = list.getBlacklistedFiles();
        const std::function<bool(const juce::String&)> wasScanned =
            [&blacklisted, custom](const juce::String& file) {
                return !blacklisted.contains(file) && !custom->hasFailed(file);
            };

        for (auto* format : std::initializer_list<juce::AudioPluginFormat*>{&vst3, &vst})
            scanIdentifiers(list, *format,
                            PluginFileSearch::find(foldersFor(format->getName()),
                                                   format == &vst3
                                                       ? PluginFileSearch::Kind::vst3
                                                       : PluginFileSearch::Kind::vst,
                                                   stopRequested),
                            wasScanned);

        // LV2 plug-ins are scanned by URI and not by path, so the bundles have to be listed first:
        // one bundle holding three plug-ins gives three identifiers.
        Lv2ScanFormat lv2(listLv2Bundles(list, *custom, foldersFor(Lv2ScanFormat::formatName)));
        juce::StringArray uris;
        for (const auto& [uri, bundle] : lv2.bundles())
            uris.add(uri);
        scanIdentifiers(list, lv2, uris, wasScanned);

        // Includes the types carried over from the previous list, not just those found now.
        for (const auto& type : list.getTypes())
            skipFiles.add(type.fileOrIdentifier);
        result.emplace(architecture, list.createXml());

        logLine("scan: Scan finished for architecture ", architecture, " with blacklist:");
        logBlacklist(list);
        logLine("---");
    }
    return result;
}

std::map<juce::String, juce::File>
PluginScannerThread::listLv2Bundles(juce::KnownPluginList& list, CustomPluginScanner& scanner,
                                    const juce::StringArray& folders)
{
    std::map<juce::String, juce::File> bundleOf;
    const auto blacklisted = list.getBlacklistedFiles();
    for (const auto& bundle :
         PluginFileSearch::find(folders, PluginFileSearch::Kind::lv2,
                                [this] { return threadShouldExit(); }))
    {
        // A stop also cuts the search itself short. If that left no bundles to loop over, the
        // check at the start of scanIdentifiers catches it.
        if (threadShouldExit())
            throw std::runtime_error("Early thread termination requested");
        if (blacklisted.contains(bundle))
            continue;
        const auto uris = scanner.listLv2Bundle(juce::File(bundle));
        // No value means failure, and the bundle's path goes on the blacklist so that the next
        // scan passes over it. An empty list of URIs is no failure and simply adds nothing.
        if (!uris.has_value())
        {
            logLine("scan: The LV2 bundle ", bundle, " could not be read");
            list.addToBlacklist(bundle);
            continue;
        }
        // A URI in two bundles is the first folder's, as LV2 hosts take it.
        for (const auto& uri : *uris)
            bundleOf.emplace(uri, juce::File(bundle));
    }
    return bundleOf;
}

void PluginScannerThread::scanIdentifiers(
    juce::KnownPluginList& list, juce::AudioPluginFormat& format,
    const juce::StringArray& identifiers,
    const std::function<bool(const juce::String&)>& wasScanned)
{
    if (threadShouldExit())
        throw std::runtime_error("Early thread termination requested");
    // JUCE's scanner with the identifiers our own walk found (see PluginFileSearch); given no
    // folders, it walks none itself.
    auto directoryScanner = std::make_unique<juce::PluginDirectoryScanner>(
        list, format, juce::FileSearchPath(), true, juce::File(), true);
    // Has to come before the first job is added, since the jobs read the identifiers from their
    // own threads.
    directoryScanner->setFilesOrIdentifiersToScan(identifiers);
    auto pool = std::make_unique<juce::ThreadPool>(options.jobs);
    // The pool deletes the jobs, as the true passed to addJob tells it to.
    for (int i = 0; i < options.jobs; ++i)
        pool->addJob(new ScanJob(*directoryScanner, callbacks.onProgress, wasScanned), true);

    // Stopping the thread also wakes it from wait, so a stop is noticed at once, and the end of
    // the jobs within about 50 ms.
    while (pool->getNumJobs() > 0 && !threadShouldExit())
        wait(50);
    // Tells running jobs to exit and waits for them however long it takes, since they still refer
    // to directoryScanner. A job leaves once its current file is done. Only then may the exception
    // below unwind this function.
    pool->removeAllJobs(true, -1);
    if (threadShouldExit())
        throw std::runtime_error("Early thread termination requested");
}
} // namespace vadezi
