#include "editors/EditorKeyboardGrabWrapper.h"

#include "base/Embedded.h"

#include <cstddef>
#include <utility>

VADEZI_EMBEDDED_FILE(keyboardWideOnPng)
VADEZI_EMBEDDED_FILE(keyboardWideOffPng)
VADEZI_EMBEDDED_FILE(keyboardNarrowOnPng)
VADEZI_EMBEDDED_FILE(keyboardNarrowOffPng)
VADEZI_EMBEDDED_FILE(keyboardLogoPng)
VADEZI_EMBEDDED_FILE(keyboardDotPng)

namespace vadezi
{
namespace
{
// Through the cache, so every editor window shares one decoded copy of each image.
juce::Image decode(const unsigned char* data, std::size_t size)
{
    return juce::ImageCache::getFromMemory(data, static_cast<int>(size));
}
} // namespace

float EditorKeyboardGrabWrapper::PluginArea::getDesktopScaleFactor() const
{
    // Never the area's own: the area is at most a child of the wrapper, never its ancestor.
    return wrapper.getTopLevelComponent()->getDesktopScaleFactor();
}

juce::ComponentBoundsConstrainer* EditorKeyboardGrabWrapper::C::getWrappedConstrainer() const
{
    return wrapper.editor != nullptr ? wrapper.editor->getConstrainer() : nullptr;
}

juce::BorderSize<int> EditorKeyboardGrabWrapper::C::getAdditionalBorder() const
{
    return {0, 0, barHeight, 0};
}

EditorKeyboardGrabWrapper::EditorKeyboardGrabWrapper(
    std::unique_ptr<juce::AudioProcessorEditor> pluginEditor, std::function<void(bool)> toggled)
    : editor(std::move(pluginEditor)), onToggle(std::move(toggled)),
      areaHasWindow(dynamic_cast<juce::GenericAudioProcessorEditor*>(editor.get()) == nullptr)
{
    jassert(editor != nullptr);
    setOpaque(true);

    wideOn = decode(embedded::keyboardWideOnPng, embedded::keyboardWideOnPngSize);
    wideOff = decode(embedded::keyboardWideOffPng, embedded::keyboardWideOffPngSize);
    narrowOn = decode(embedded::keyboardNarrowOnPng, embedded::keyboardNarrowOnPngSize);
    narrowOff = decode(embedded::keyboardNarrowOffPng, embedded::keyboardNarrowOffPngSize);
    logoImage = decode(embedded::keyboardLogoPng, embedded::keyboardLogoPngSize);
    dotImage = decode(embedded::keyboardDotPng, embedded::keyboardDotPngSize);
    keyboardEnabled = true;

    toggleButton.setVisible(true);
    toggleButton.addListener(this);
    addAndMakeVisible(toggleButton);

    activityDot.setSize(dotSize, dotSize);
    activityDot.setImage(dotImage, juce::RectanglePlacement::centred);
    activityDot.setAlpha(dotDimAlpha);
    addAndMakeVisible(activityDot);

    logo.setImagePlacement(juce::RectanglePlacement::centred);
    addAndMakeVisible(logo);

    // Opaque, or on the desktop it would be given a window with an alpha channel.
    pluginArea.setOpaque(true);
    pluginArea.setName("Plug-in area");
    pluginArea.addAndMakeVisible(*editor);
    editor->setTopLeftPosition(0, 0);
    editor->addComponentListener(this);
    pluginArea.setSize(editor->getWidth(), editor->getHeight());
    addAndMakeVisible(pluginArea);

    setSize(editor->getWidth(), editor->getHeight() + barHeight);
    layoutBar();
}

EditorKeyboardGrabWrapper::~EditorKeyboardGrabWrapper()
{
    stopTimer();
    toggleButton.removeListener(this);
    // The editor outlives the other members; it must no longer call back into this wrapper or
    // point at it as its parent while it is deleted.
    editor->removeComponentListener(this);
    pluginArea.removeChildComponent(editor.get());
    editor.reset();
    // Its native window goes while the window it is a child of still exists.
    pluginArea.removeFromDesktop();
}

const juce::Image& EditorKeyboardGrabWrapper::getImage(Artwork artwork) const
{
    switch (artwork)
    {
    case Artwork::wideOn:
        return wideOn;
    case Artwork::wideOff:
        return wideOff;
    case Artwork::narrowOn:
        return narrowOn;
    case Artwork::narrowOff:
        return narrowOff;
    case Artwork::logo:
        return logoImage;
    case Artwork::dot:
        break;
    }
    return dotImage;
}

void EditorKeyboardGrabWrapper::setKeyboardEnabled(bool enabled)
{
    keyboardEnabled = enabled;
    layoutBar();
}

void EditorKeyboardGrabWrapper::showKeyboardActivity()
{
    if (activityDot.getAlpha() != dotLitAlpha)
    {
        activityDot.setAlpha(dotLitAlpha);
        activityDot.repaint();
    }
    // Restarted by every key, so the dot stays lit while typing goes on.
    startTimer(activityHoldMs);
}

void EditorKeyboardGrabWrapper::timerCallback()
{
    if (activityDot.getAlpha() != dotDimAlpha)
    {
        activityDot.setAlpha(dotDimAlpha);
        activityDot.repaint();
    }
    stopTimer();
}

void EditorKeyboardGrabWrapper::buttonClicked(juce::Button* button)
{
    if (button == &toggleButton && onToggle)
        onToggle(!keyboardEnabled);
}

void EditorKeyboardGrabWrapper::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(0xFF111111));
}

void EditorKeyboardGrabWrapper::resized()
{
    if (editor->getWidth() != getWidth() || editor->getHeight() + barHeight != getHeight())
        editor->setSize(getWidth(), getHeight() - barHeight);
    layoutBar();
}

void EditorKeyboardGrabWrapper::moved()
{
    placePluginArea();
}

void EditorKeyboardGrabWrapper::parentHierarchyChanged()
{
    attachPluginArea();
}

void EditorKeyboardGrabWrapper::attachPluginArea()
{
    auto* peer = getPeer();
    void* parent = peer != nullptr && areaHasWindow ? peer->getNativeHandle() : nullptr;
    if (parent != pluginAreaParent)
    {
        pluginAreaParent = parent;
        // A window that changes its peer is told before the old one goes, with no peer: the
        // area leaves the old window before it is destroyed, and joins the new one after.
        if (parent != nullptr)
        {
            pluginArea.addToDesktop(0, parent);
            pluginArea.setVisible(true);
        }
        else
        {
            addAndMakeVisible(pluginArea);
        }
    }
    placePluginArea();
}

void EditorKeyboardGrabWrapper::placePluginArea()
{
    editor->setTopLeftPosition(0, 0);
    pluginArea.setSize(editor->getWidth(), editor->getHeight());
    if (pluginAreaParent == nullptr)
    {
        pluginArea.setTopLeftPosition(0, barHeight);
        return;
    }
    // A child window's position is in its parent's coordinates.
    if (auto* peer = getPeer())
        pluginArea.setTopLeftPosition(
            peer->getComponent().getLocalPoint(this, juce::Point<int>(0, barHeight)));
}

void EditorKeyboardGrabWrapper::componentMovedOrResized(juce::Component& component, bool, bool)
{
    if (&component != editor.get())
        return;
    if (editor->getWidth() != getWidth() || editor->getHeight() + barHeight != getHeight())
        setSize(editor->getWidth(), editor->getHeight() + barHeight);
    layoutBar();
}

void EditorKeyboardGrabWrapper::layoutBar()
{
    const bool wide = getWidth() >= wideBarMinWidth;
    const auto& image =
        wide ? (keyboardEnabled ? wideOn : wideOff) : (keyboardEnabled ? narrowOn : narrowOff);
    const auto none = juce::Colours::transparentBlack;
    toggleButton.setImages(false, true, true, image, 0.9f, none, juce::Image(), 1.0f, none,
                           juce::Image(), 1.0f, none);
    // The artwork has twice the pixels it is shown at.
    toggleButton.setSize(image.getWidth() / 2, image.getHeight() / 2);
    toggleButton.setTopLeftPosition((getWidth() - toggleButton.getWidth()) / 2, 0);

    activityDot.setTopLeftPosition(toggleButton.getRight(),
                                   (barHeight - activityDot.getHeight()) / 2);

    logo.setBounds(0, 0, logoWidth, barHeight);
    logo.setImage(getWidth() >= logoMinWidth ? logoImage : juce::Image(),
                  juce::RectanglePlacement::centred);

    placePluginArea();
}
} // namespace vadezi
