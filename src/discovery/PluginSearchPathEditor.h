#pragma once

#include "discovery/SearchPathSettings.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace vadezi
{
// The window in which the user edits where plug-in scans look: per format, whether the
// default folders count and which extra folders are added. Every change goes to the settings at
// once. Message thread.
class PluginSearchPathEditor final : public juce::DocumentWindow
{
public:
    // `onClose` must destroy the window; `onChanged` stores the settings.
    PluginSearchPathEditor(SearchPathSettings& pathSettings, std::function<void()> onClose,
                           std::function<void()> onChanged);
    ~PluginSearchPathEditor() override;

    void closeButtonPressed() override;

    std::function<void()> onClose;
    std::function<void()> onChanged;
    SearchPathSettings& pathSettings;

private:
    static constexpr int windowWidth = 600;
    static constexpr int windowHeight = 570;
    // Where the window opens without a main display.
    static constexpr juce::Point<int> fallbackPosition{20, 20};
};
} // namespace vadezi
