#include "discovery/PluginScannerSubprocess.h"

#include "base/Log.h"
#include "platform/ProcessGuards.h"

#include <chrono>
#include <unistd.h>

namespace vadezi
{
PluginScannerSubprocess::PluginScannerSubprocess()
{
    formatManager.addDefaultFormats();
}

PluginScannerSubprocess::~PluginScannerSubprocess()
{
    cancelPendingUpdate();
}

void PluginScannerSubprocess::handleMessageFromCoordinator(const juce::MemoryBlock& message)
{
    if (message.isEmpty())
        return;
    const std::lock_guard guard(requestLock);
    const auto found = scanRequest(message);
    if (!found.isEmpty())
    {
        sendDescriptions(found);
        return;
    }
    // Plug-ins load on the message thread; the request is answered from there.
    pendingRequests.push_back(message);
    triggerAsyncUpdate();
}

void PluginScannerSubprocess::handleAsyncUpdate()
{
    for (;;)
    {
        const std::lock_guard guard(requestLock);
        if (pendingRequests.empty())
            return;
        sendDescriptions(scanRequest(pendingRequests.front()));
        pendingRequests.pop_front();
    }
}

void PluginScannerSubprocess::handleConnectionLost()
{
    platform::enterSilentCrashMode();
    _exit(0);
}

juce::OwnedArray<juce::PluginDescription>
PluginScannerSubprocess::scanRequest(const juce::MemoryBlock& request)
{
    const auto start = std::chrono::steady_clock::now();
    juce::MemoryInputStream stream(request, false);
    const auto formatName = stream.readString();
    const auto identifier = stream.readString();

    juce::PluginDescription prepared;
    prepared.fileOrIdentifier = identifier;
    prepared.uniqueId = 0;
    prepared.deprecatedUid = 0;

    juce::OwnedArray<juce::PluginDescription> results;
    juce::AudioPluginFormat* format = nullptr;
    for (auto* candidate : formatManager.getFormats())
        if (candidate->getName() == formatName)
        {
            format = candidate;
            break;
        }
    if (format == nullptr)
        return results;
    if (!juce::MessageManager::getInstance()->isThisTheMessageThread() &&
        !format->requiresUnblockedMessageThreadDuringCreation(prepared))
        return results;

    format->findAllTypesForFile(results, identifier);
    const auto elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
    logLine("findAllTypesForFile (pid ", ::getpid(), ") ", identifier, " has ", results.size(),
            " types (in ", static_cast<float>(elapsedUs) / 1000.0f, " ms)");
    return results;
}

void PluginScannerSubprocess::sendDescriptions(
    const juce::OwnedArray<juce::PluginDescription>& descriptions)
{
    juce::XmlElement list("LIST");
    for (const auto* description : descriptions)
        list.addChildElement(description->createXml().release());
    const auto text = list.toString();
    sendMessageToCoordinator(juce::MemoryBlock(text.toRawUTF8(), text.getNumBytesAsUTF8()));
}
} // namespace vadezi
