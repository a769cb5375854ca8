#include "discovery/PluginSearchPathEditorContent.h"

#include "discovery/PluginSearchPathEditor.h"

namespace vadezi
{
PluginSearchPathEditorContent::PluginSearchPathEditorContent(PluginSearchPathEditor& owner)
    : editor(owner), vstWidget(owner.pathSettings.vstSearchPaths, [this] { editor.onChanged(); }),
      vst3Widget(owner.pathSettings.vst3SearchPaths, [this] { editor.onChanged(); })
{
    // Showing the stored flags is not a change.
    vstDefaultToggle.setToggleState(editor.pathSettings.useVstDefaultSearchPaths,
                                    juce::dontSendNotification);
    vst3DefaultToggle.setToggleState(editor.pathSettings.useVst3DefaultSearchPaths,
                                     juce::dontSendNotification);
    vstDefaultToggle.addListener(this);
    vst3DefaultToggle.addListener(this);

    addAndMakeVisible(vstLabel);
    addAndMakeVisible(vstDefaultToggle);
    addAndMakeVisible(vstWidget);
    addAndMakeVisible(vst3Label);
    addAndMakeVisible(vst3DefaultToggle);
    addAndMakeVisible(vst3Widget);
}

PluginSearchPathEditorContent::~PluginSearchPathEditorContent()
{
    vstDefaultToggle.removeListener(this);
    vst3DefaultToggle.removeListener(this);
}

void PluginSearchPathEditorContent::resized()
{
    const auto width = getWidth();
    vstLabel.setBounds(10, 10, width - 20, 20);
    vstDefaultToggle.setBounds(100, 10, width - 100, 20);
    vstWidget.setBounds(10, 30, width - 20, 150);
    vst3Label.setBounds(10, 200, width - 20, 20);
    vst3DefaultToggle.setBounds(100, 200, width - 100, 20);
    vst3Widget.setBounds(10, 220, width - 20, 150);
}

void PluginSearchPathEditorContent::buttonClicked(juce::Button*)
{
    // Only the two switches report here; both flags are taken as shown.
    editor.pathSettings.useVstDefaultSearchPaths = vstDefaultToggle.getToggleState();
    editor.pathSettings.useVst3DefaultSearchPaths = vst3DefaultToggle.getToggleState();
    editor.onChanged();
}
} // namespace vadezi
