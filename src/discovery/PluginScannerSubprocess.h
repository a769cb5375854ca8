#pragma once

#include "net/ChildProcessWorker.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <deque>
#include <memory>
#include <mutex>
#include <set>

namespace vadezi
{
// The scanner role: loads plug-in files on the host's behalf and answers with the types found,
// so that a plug-in that crashes or hangs while being scanned takes only this child down.
//
// A request is a format's name and a file or identifier. Two more kinds serve LV2: "LV2 bundle"
// with a bundle's folder lists the URIs of the plug-ins it holds, and "LV2" with a URI and its
// bundle scans that plug-in and makes an instance of it, since reading an LV2 plug-in's data
// runs none of its code. The answer is a LIST of descriptions, or FAILED with a reason when
// the plug-in cannot be loaded.
class PluginScannerSubprocess final : public ChildProcessWorker, private juce::AsyncUpdater
{
public:
    static constexpr const char* lv2BundleRequest = "LV2 bundle";

    PluginScannerSubprocess();
    ~PluginScannerSubprocess() override;

    void handleMessageFromCoordinator(const juce::MemoryBlock& message) override;
    void handleConnectionLost() override;

private:
    void handleAsyncUpdate() override;
    // The answer, or none when the request is to be answered on the message thread.
    std::unique_ptr<juce::XmlElement> answer(const juce::MemoryBlock& request);
    std::unique_ptr<juce::XmlElement> scanLv2(juce::AudioPluginFormat& format,
                                              const juce::String& uri, const juce::File& bundle);
    void send(const juce::XmlElement& answer);

    std::mutex requestLock;
    std::deque<juce::MemoryBlock> pendingRequests;
    juce::AudioPluginFormatManager formatManager;
    // Made for the first LV2 request. Message thread.
    std::unique_ptr<juce::LV2PluginFormat> lv2Format;
    // LV2 folders read into JUCE's LV2 format so far. Message thread.
    std::set<juce::String> lv2FoldersRead;
};
} // namespace vadezi
