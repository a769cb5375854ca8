#pragma once

#include "discovery/SearchPathEditorWidget.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace vadezi
{
class PluginSearchPathEditor;

// The search path window's content: for VST, VST3 and LV2 in turn, the switch for the default folders
// and the list of extra folders. Message thread.
class PluginSearchPathEditorContent final : public juce::Component, public juce::Button::Listener
{
public:
    // Edits `editor`'s settings and tells it of each change; `editor` outlives the content.
    explicit PluginSearchPathEditorContent(PluginSearchPathEditor& editor);
    ~PluginSearchPathEditorContent() override;

    void resized() override;
    void buttonClicked(juce::Button* button) override;

    juce::Label& getVstLabel() { return vstLabel; }
    juce::Label& getVst3Label() { return vst3Label; }
    juce::Label& getLv2Label() { return lv2Label; }
    juce::ToggleButton& getVstDefaultToggle() { return vstDefaultToggle; }
    juce::ToggleButton& getVst3DefaultToggle() { return vst3DefaultToggle; }
    juce::ToggleButton& getLv2DefaultToggle() { return lv2DefaultToggle; }
    SearchPathEditorWidget& getVstWidget() { return vstWidget; }
    SearchPathEditorWidget& getVst3Widget() { return vst3Widget; }
    SearchPathEditorWidget& getLv2Widget() { return lv2Widget; }

private:
    PluginSearchPathEditor& editor;
    juce::Label vstLabel{{}, "VST"};
    juce::Label vst3Label{{}, "VST3"};
    juce::Label lv2Label{{}, "LV2"};
    juce::ToggleButton vstDefaultToggle{"Include default search paths"};
    juce::ToggleButton vst3DefaultToggle{"Include default search paths"};
    juce::ToggleButton lv2DefaultToggle{"Include default search paths"};
    SearchPathEditorWidget vstWidget;
    SearchPathEditorWidget vst3Widget;
    SearchPathEditorWidget lv2Widget;
};
} // namespace vadezi
