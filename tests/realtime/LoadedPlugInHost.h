/*
 * Scans a fixture, builds a worker from the description found, and runs the message loop in the
 * constructor until the worker reports the plug-in loaded or the wait runs out. Tests must check
 * loaded before they use worker.
 */
#pragma once

#include "worker/ConnectionWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace vadezi
{
// A ConnectionWorker with one of the VST2 fixtures loaded, on the calling thread as its message
// thread; its reports to the web app go nowhere, an error fails the test.
struct LoadedPlugInHost
{
    LoadedPlugInHost(const char* fixture, int bufferSize, const Bytes& keySeed)
    {
        juce::VSTPluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile(
            found, juce::File(VADEZI_TEST_PLUGIN_DIR).getChildFile(fixture).getFullPathName());
        EXPECT_EQ(found.size(), 1) << fixture;
        // Leaves worker null and loaded false.
        if (found.isEmpty())
            return;

        ConnectionWorker::Callbacks callbacks;
        callbacks.onLoaded = [this] { loaded = true; };
        callbacks.onError = [](std::string_view error) { ADD_FAILURE() << error; };
        callbacks.onStateSaved = [](const Bytes&, bool) {};
        callbacks.onParameterTouched = [](const protocol::ParameterDescription&) {};
        callbacks.onEditorClosed = [] {};
        callbacks.onEditorMoved = [](int, int) {};
        callbacks.onTrustQuery = [](std::span<const std::uint8_t>) {};
        callbacks.onSamplesLatency = [](int) {};
        callbacks.onForegroundChanged = [](bool) {};
        callbacks.onKeyboardEnabled = [](bool) {};
        worker = std::make_unique<ConnectionWorker>(*found.getFirst(), bufferSize, 48000, keySeed,
                                                    std::move(callbacks));
        // The callback may need the message loop, so it runs in slices of 10 ms, at most 500 of
        // them, or about 5 seconds.
        for (int i = 0; i < 500 && !loaded; ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    }

    // Declared first so that JUCE outlives the worker; loaded also outlives it, since onLoaded
    // writes there.
    juce::ScopedJuceInitialiser_GUI juce;
    std::atomic<bool> loaded{false};
    std::unique_ptr<ConnectionWorker> worker;
};
} // namespace vadezi
