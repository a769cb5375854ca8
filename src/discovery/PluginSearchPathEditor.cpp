#include "discovery/PluginSearchPathEditor.h"

#include "discovery/PluginSearchPathEditorContent.h"

#include <utility>

namespace vadezi
{
PluginSearchPathEditor::PluginSearchPathEditor(SearchPathSettings& settings,
                                               std::function<void()> closed,
                                               std::function<void()> changed)
    : juce::DocumentWindow("Edit Plugin Search Paths",
                           juce::LookAndFeel::getDefaultLookAndFeel().findColour(
                               juce::ResizableWindow::backgroundColourId),
                           minimiseButton | closeButton, false),
      onClose(std::move(closed)), onChanged(std::move(changed)), pathSettings(settings)
{
    // The title bar and the fixed size before the native window exists: on X11 changing
    // either later makes the window anew.
    setUsingNativeTitleBar(true);
    setResizable(false, false);
    addToDesktop();

    // The window keeps its own size; the content fills it.
    setContentOwned(new PluginSearchPathEditorContent(*this), false);
    setSize(windowWidth, windowHeight);
    // Centred by the main display's user-area size alone, counted from the desktop's origin.
    if (const auto* main = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        setTopLeftPosition((main->userArea.getWidth() - windowWidth) / 2,
                           (main->userArea.getHeight() - windowHeight) / 2);
    else
        setTopLeftPosition(fallbackPosition);

    setOpaque(true);
    setVisible(true);
    // In front, leaving the keyboard focus where it is.
    toFront(false);
}

PluginSearchPathEditor::~PluginSearchPathEditor()
{
    // The content refers to this window's members, so it goes while they still exist.
    clearContentComponent();
}

void PluginSearchPathEditor::closeButtonPressed()
{
    onClose();
}
} // namespace vadezi
