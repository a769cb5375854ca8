/*
 * Links the switches and folder lists of three plug-in formats to the one settings object that the
 * owning window refers to. The constructor copies the stored flags into the switches; from then on
 * a click copies the switches back, while each list edits its own vector in place. Both routes end
 * in the window's onChanged, which runs once the settings already hold the new state.
 */
#include "discovery/PluginSearchPathEditorContent.h"

#include "discovery/PluginSearchPathEditor.h"

namespace vadezi
{
PluginSearchPathEditorContent::PluginSearchPathEditorContent(PluginSearchPathEditor& owner)
    : editor(owner), vstWidget(owner.pathSettings.vstSearchPaths, [this] { editor.onChanged(); }),
      vst3Widget(owner.pathSettings.vst3SearchPaths, [this] { editor.onChanged(); }),
      lv2Widget(owner.pathSettings.lv2SearchPaths, [this] { editor.onChanged(); })
{
    // Showing the stored flags is not a change.
    vstDefaultToggle.setToggleState(editor.pathSettings.useVstDefaultSearchPaths,
                                    juce::dontSendNotification);
    vst3DefaultToggle.setToggleState(editor.pathSettings.useVst3DefaultSearchPaths,
                                     juce::dontSendNotification);
    lv2DefaultToggle.setToggleState(editor.pathSettings.useLv2DefaultSearchPaths,
                                    juce::dontSendNotification);
    vstDefaultToggle.addListener(this);
    vst3DefaultToggle.addListener(this);
    lv2DefaultToggle.addListener(this);

    // The order matters within each format: a label spans the whole heading row and its switch
    // lies over the right part of it. Later children are in front and get the mouse first, so a
    // switch added before its label would be covered by it.
    addAndMakeVisible(vstLabel);
    addAndMakeVisible(vstDefaultToggle);
    addAndMakeVisible(vstWidget);
    addAndMakeVisible(vst3Label);
    addAndMakeVisible(vst3DefaultToggle);
    addAndMakeVisible(vst3Widget);
    addAndMakeVisible(lv2Label);
    addAndMakeVisible(lv2DefaultToggle);
    addAndMakeVisible(lv2Widget);
}

PluginSearchPathEditorContent::~PluginSearchPathEditorContent()
{
    vstDefaultToggle.removeListener(this);
    vst3DefaultToggle.removeListener(this);
    lv2DefaultToggle.removeListener(this);
}

void PluginSearchPathEditorContent::resized()
{
    const auto width = getWidth();
    // Each format starts 190 pixels below the one before: a 20-pixel heading row, a 150-pixel list
    // and a 20-pixel gap, which puts the headings at 10, 200 and 390. The last list ends at 560,
    // inside the window's height of 570.
    vstLabel.setBounds(10, 10, width - 20, 20);
    vstDefaultToggle.setBounds(100, 10, width - 100, 20);
    vstWidget.setBounds(10, 30, width - 20, 150);
    vst3Label.setBounds(10, 200, width - 20, 20);
    vst3DefaultToggle.setBounds(100, 200, width - 100, 20);
    vst3Widget.setBounds(10, 220, width - 20, 150);
    lv2Label.setBounds(10, 390, width - 20, 20);
    lv2DefaultToggle.setBounds(100, 390, width - 100, 20);
    lv2Widget.setBounds(10, 410, width - 20, 150);
}

void PluginSearchPathEditorContent::buttonClicked(juce::Button*)
{
    // Only the switches report here; every flag is taken as shown.
    editor.pathSettings.useVstDefaultSearchPaths = vstDefaultToggle.getToggleState();
    editor.pathSettings.useVst3DefaultSearchPaths = vst3DefaultToggle.getToggleState();
    editor.pathSettings.useLv2DefaultSearchPaths = lv2DefaultToggle.getToggleState();
    editor.onChanged();
}
} // namespace vadezi
