/*
 * Sends scan requests to a child process kept for the calling thread and turns its XML replies
 * into plug-in descriptions. findPluginTypesFor and listLv2Bundle both go through scanInChild,
 * which creates the child on first use. When it reports failure they discard the child, so the
 * thread's next request gets a new one; scanFinished discards it at the end. One mutex guards the
 * map of children, another the list of failed files.
 */
#include "discovery/CustomPluginScanner.h"

#include "base/Log.h"
#include "discovery/Lv2ScanFormat.h"
#include "discovery/PluginScannerSubprocess.h"

namespace vadezi
{
namespace
{
// JUCE's VST2 search walks into VST3 bundles and would load their libraries as VST2 plug-ins.
bool isInsideVst3Bundle(const juce::String& fileOrIdentifier)
{
    return fileOrIdentifier.containsIgnoreCase(".vst3/");
}
} // namespace

CustomPluginScanner::CustomPluginScanner(juce::String architectureName,
                                         juce::StringArray filesToSkip, juce::File executable)
    : architecture(std::move(architectureName)), skipFiles(std::move(filesToSkip)),
      scannerExecutable(std::move(executable))
{
}

CustomPluginScanner::~CustomPluginScanner() = default;

bool CustomPluginScanner::findPluginTypesFor(juce::AudioPluginFormat& format,
                                             juce::OwnedArray<juce::PluginDescription>& result,
                                             const juce::String& fileOrIdentifier)
{
    // Returning true without results passes the file over and records no failure;
    // "Foo.vst3/Contents/Foo.so" is such a path.
    if (format.getName() == "VST" && isInsideVst3Bundle(fileOrIdentifier))
        return true;
    juce::String bundle;
    if (const auto* lv2 = dynamic_cast<const Lv2ScanFormat*>(&format))
        bundle = lv2->bundleOf(fileOrIdentifier).getFullPathName();
    if (scanInChild(format.getName(), fileOrIdentifier, bundle, result))
        return true;
    // The child may have crashed or still be busy with this file, so it must not serve the next
    // request.
    takeChildOfThisThread();
    {
        const std::lock_guard guard(failedLock);
        failed.add(fileOrIdentifier);
    }
    return false;
}

// An empty list does not prove an empty bundle: a skipped bundle or a stopped scan gives one too.
// Only a failure gives nullopt.
std::optional<juce::StringArray> CustomPluginScanner::listLv2Bundle(const juce::File& bundle)
{
    juce::OwnedArray<juce::PluginDescription> found;
    if (!scanInChild(PluginScannerSubprocess::lv2BundleRequest, bundle.getFullPathName(), {},
                     found))
    {
        takeChildOfThisThread();
        return std::nullopt;
    }
    juce::StringArray uris;
    for (const auto* description : found)
        uris.add(description->fileOrIdentifier);
    return uris;
}

bool CustomPluginScanner::hasFailed(const juce::String& fileOrIdentifier) const
{
    const std::lock_guard guard(failedLock);
    return failed.contains(fileOrIdentifier);
}

void CustomPluginScanner::scanFinished()
{
    takeChildOfThisThread();
}

// Moves the child out under the lock and leaves a null entry. Callers drop the returned pointer,
// so the child is destroyed only after the lock is released.
std::unique_ptr<ScannerSuperprocess> CustomPluginScanner::takeChildOfThisThread()
{
    const std::lock_guard guard(childrenLock);
    return std::exchange(children[juce::Thread::getCurrentThreadId()], nullptr);
}

bool CustomPluginScanner::scanInChild(const juce::String& formatName,
                                      const juce::String& fileOrIdentifier,
                                      const juce::String& bundle,
                                      juce::OwnedArray<juce::PluginDescription>& result)
{
    if (skipFiles.contains(fileOrIdentifier))
    {
        logLine("Skipping ", fileOrIdentifier);
        return true;
    }

    ScannerSuperprocess* child = nullptr;
    {
        const std::lock_guard guard(childrenLock);
        auto& entry = children[juce::Thread::getCurrentThreadId()];
        if (entry == nullptr)
        {
            entry = std::make_unique<ScannerSuperprocess>();
            if (architecture == "native")
                entry->launch(scannerExecutable);
        }
        // The raw pointer stays valid without the lock: map nodes do not move, and only this
        // thread resets its own entry.
        child = entry.get();
    }

    if (!child->sendRequest(formatName, fileOrIdentifier, bundle))
        return false;

    const auto start = std::chrono::steady_clock::now();
    for (;;)
    {
        // A stopped scan gives up on the file without blacklisting it.
        if (shouldExit())
            return true;
        auto [state, reply] = child->waitForReply();
        // Checked before the reply is examined, so a reply that comes after the limit still fails
        // the file.
        if (std::chrono::steady_clock::now() - start > fileTimeLimit)
            return false;
        // A timeout ends one wait, not the scan; looping checks the stop request and the limit
        // again.
        if (state == ScannerSuperprocess::ReplyState::timeout)
            continue;
        if (reply != nullptr && reply->hasTagName("FAILED"))
        {
            logLine("scan: ", fileOrIdentifier, " failed: ", reply->getStringAttribute("reason"));
            return false;
        }
        if (reply != nullptr)
            for (const auto* element : reply->getChildIterator())
            {
                auto description = std::make_unique<juce::PluginDescription>();
                if (description->loadFromXml(*element))
                    result.add(description.release());
            }
        return state == ScannerSuperprocess::ReplyState::gotReply;
    }
}
} // namespace vadezi
