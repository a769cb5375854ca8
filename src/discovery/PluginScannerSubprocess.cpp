/*
 * Answers scan requests that arrive as binary messages, sending each answer back as XML text. A
 * request is first tried on the thread that delivers it; when answer returns null, because the
 * work belongs on the message thread, the request is queued and an async update tries it again
 * there. requestLock is held while a request is worked on, so the two threads do not use the
 * formats or the queue at the same time. When the connection is lost, the process ends at once.
 */
#include "discovery/PluginScannerSubprocess.h"

#include "base/Log.h"
#include "base/ThreadCheck.h"
#include "discovery/Lv2ScanFormat.h"
#include "discovery/PluginSearchPath.h"
#include "platform/ProcessGuards.h"

#include <lilv/lilv.h>

#include <chrono>
#include <unistd.h>

namespace vadezi
{
namespace
{
// The URIs of the plug-ins a bundle's manifest names, read into a world of its own so that
// no other bundle is looked at.
juce::StringArray pluginUrisIn(const juce::File& bundle)
{
    juce::StringArray uris;
    const std::unique_ptr<LilvWorld, decltype(&lilv_world_free)> world(lilv_world_new(),
                                                                         &lilv_world_free);
    // Lilv expects a bundle's URI to end in a slash, since relative URIs in the manifest are
    // resolved against it.
    const auto folder = juce::File::addTrailingSeparator(bundle.getFullPathName());
    // Declared after the world, so that it is freed before the world it was made in.
    const std::unique_ptr<LilvNode, decltype(&lilv_node_free)> bundleUri(
        lilv_new_file_uri(world.get(), nullptr, folder.toRawUTF8()), &lilv_node_free);
    if (bundleUri == nullptr)
        return uris;
    lilv_world_load_bundle(world.get(), bundleUri.get());
    const auto* plugins = lilv_world_get_all_plugins(world.get());
    LILV_FOREACH(plugins, i, plugins)
    {
        const auto* uri = lilv_node_as_uri(lilv_plugin_get_uri(lilv_plugins_get(plugins, i)));
        // fromUTF8 needs valid text, so a URI that fails the check is left out. The check reads up
        // to the terminator, or 65536 bytes at most.
        if (uri != nullptr && juce::CharPointer_UTF8::isValidString(uri, 65536))
            uris.add(juce::String::fromUTF8(uri));
    }
    return uris;
}

std::unique_ptr<juce::XmlElement> failure(const juce::String& reason)
{
    auto element = std::make_unique<juce::XmlElement>("FAILED");
    element->setAttribute("reason", reason);
    return element;
}

// No types gives a LIST without children, which says that nothing was found, as opposed to FAILED.
std::unique_ptr<juce::XmlElement> listOf(const juce::OwnedArray<juce::PluginDescription>& types)
{
    auto list = std::make_unique<juce::XmlElement>("LIST");
    for (const auto* description : types)
        list->addChildElement(description->createXml().release());
    return list;
}
} // namespace

PluginScannerSubprocess::PluginScannerSubprocess()
{
    // LV2's format reads every default LV2 folder when it is made, which takes tens of
    // milliseconds: it is made when the first LV2 plug-in is to be scanned.
    formatManager.addFormat(new juce::VST3PluginFormat());
    formatManager.addFormat(new juce::VSTPluginFormat());
}

PluginScannerSubprocess::~PluginScannerSubprocess()
{
    // Keeps a queued update from calling handleAsyncUpdate on an object whose members are already
    // being destroyed.
    cancelPendingUpdate();
}

void PluginScannerSubprocess::handleMessageFromCoordinator(const juce::MemoryBlock& message)
{
    if (message.isEmpty())
        return;
    const std::lock_guard guard(requestLock);
    if (const auto reply = answer(message))
    {
        send(*reply);
        return;
    }
    // Plug-ins load on the message thread; the request is answered from there.
    pendingRequests.push_back(message);
    triggerAsyncUpdate();
}

void PluginScannerSubprocess::handleAsyncUpdate()
{
    // Several triggers before the callback runs are merged into one call, so one call has to empty
    // the whole queue.
    for (;;)
    {
        // Taken anew for each request, which gives the delivering thread a chance to get in
        // between two scans.
        const std::lock_guard guard(requestLock);
        if (pendingRequests.empty())
            return;
        if (const auto reply = answer(pendingRequests.front()))
            send(*reply);
        // Popped whether or not there was a reply: answer returns null only off the message
        // thread, so no request is lost here. Popping comes last because answer reads the queued
        // block in place.
        pendingRequests.pop_front();
    }
}

void PluginScannerSubprocess::handleConnectionLost()
{
    platform::enterSilentCrashMode();
    // Ends the process without exit handlers or static destructors, including those of plug-in
    // libraries loaded so far, which could hang or crash.
    _exit(0);
}

std::unique_ptr<juce::XmlElement>
PluginScannerSubprocess::answer(const juce::MemoryBlock& request)
{
    const auto start = std::chrono::steady_clock::now();
    // Reads the request's own memory without copying it. The strings come in a fixed order, and
    // the third is optional: a request of "VST3" and a path leaves the bundle empty.
    juce::MemoryInputStream stream(request, false);
    const auto formatName = stream.readString();
    const auto identifier = stream.readString();
    const auto bundle = stream.isExhausted() ? juce::String() : stream.readString();

    // Serves only to ask the format about its threading needs further down; before the file is
    // loaded, nothing but its identifier is known.
    juce::PluginDescription prepared;
    prepared.fileOrIdentifier = identifier;
    prepared.uniqueId = 0;
    prepared.deprecatedUid = 0;

    juce::OwnedArray<juce::PluginDescription> results;
    // Handled before the format lookup, since this is a request kind and no format's name. It can
    // be answered on either thread, because pluginUrisIn works in a world local to the call.
    if (formatName == lv2BundleRequest)
    {
        for (const auto& uri : pluginUrisIn(juce::File(identifier)))
        {
            auto* description = results.add(std::make_unique<juce::PluginDescription>());
            description->pluginFormatName = Lv2ScanFormat::formatName;
            description->name = uri;
            description->fileOrIdentifier = uri;
        }
        logLine("LV2 bundle (pid ", ::getpid(), ") ", identifier, " has ", results.size(),
                " plug-ins");
        return listOf(results);
    }

    if (formatName == Lv2ScanFormat::formatName)
    {
        // Plug-ins load on the message thread.
        if (!juce::MessageManager::getInstance()->isThisTheMessageThread())
            return nullptr;
        if (lv2Format == nullptr)
            lv2Format = std::make_unique<juce::LV2PluginFormat>();
        return scanLv2(*lv2Format, identifier, juce::File(bundle));
    }

    juce::AudioPluginFormat* format = nullptr;
    for (auto* candidate : formatManager.getFormats())
        if (candidate->getName() == formatName)
        {
            format = candidate;
            break;
        }
    // An unknown format gets an empty LIST; null would mean "ask again on the message thread".
    if (format == nullptr)
        return listOf(results);
    // Null moves the request to the message thread, where this test lets it through. A format that
    // needs that thread unblocked while it creates a plug-in is scanned right here instead.
    if (!juce::MessageManager::getInstance()->isThisTheMessageThread() &&
        !format->requiresUnblockedMessageThreadDuringCreation(prepared))
        return nullptr;

    format->findAllTypesForFile(results, identifier);
    const auto elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
    logLine("findAllTypesForFile (pid ", ::getpid(), ") ", identifier, " has ", results.size(),
            " types (in ", static_cast<float>(elapsedUs) / 1000.0f, " ms)");
    return listOf(results);
}

// Reads the bundle's parent folder at most once per process, since inserting into lv2FoldersRead
// succeeds only the first time: for /opt/lv2/a.lv2 that is /opt/lv2, and a later request for
// /opt/lv2/b.lv2 does not read it again. An empty bundle is tested first and records no folder.
std::unique_ptr<juce::XmlElement> PluginScannerSubprocess::scanLv2(juce::AudioPluginFormat& format,
                                                                   const juce::String& uri,
                                                                   const juce::File& bundle)
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    // JUCE's LV2 format knows the plug-ins of its default folders; one in another folder is
    // found once that folder has been read.
    if (const auto folder = bundle.getParentDirectory();
        bundle != juce::File() && lv2FoldersRead.insert(folder.getFullPathName()).second)
        PluginSearchPath::readIntoLv2Format(format, juce::FileSearchPath(folder.getFullPathName()));

    juce::OwnedArray<juce::PluginDescription> results;
    format.findAllTypesForFile(results, uri);
    if (results.isEmpty())
        return failure("no such LV2 plug-in");
    // Reading its data ran none of its code: an instance shows whether it loads at all.
    juce::String error;
    // The instance is dropped as soon as it has been compared with null; the sample rate and block
    // size serve just this trial.
    if (format.createInstanceFromDescription(*results[0], 44100.0, 512, error) == nullptr)
    {
        logLine("LV2 plug-in ", uri, " does not load: ", error);
        return failure(error);
    }
    // The identifier is a URI and has no modification time of its own, so the bundle supplies it.
    for (auto* description : results)
        description->lastFileModTime = Lv2ScanFormat::bundleTime(bundle);
    logLine("LV2 plug-in (pid ", ::getpid(), ") ", uri, " loads");
    return listOf(results);
}

void PluginScannerSubprocess::send(const juce::XmlElement& answer)
{
    const auto text = answer.toString();
    // The block holds the UTF-8 bytes without a terminating null, so the receiver has to go by the
    // message's length.
    sendMessageToCoordinator(juce::MemoryBlock(text.toRawUTF8(), text.getNumBytesAsUTF8()));
}
} // namespace vadezi
