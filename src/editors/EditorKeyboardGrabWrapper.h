#pragma once

#include "editors/BorderedComponentBoundsConstrainer.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>

namespace vadezi
{
// Shows a plug-in's editor below a bar with the keyboard switch: whether key presses in the
// editor also reach the web app or stay with the plug-in. The wrapper follows the editor's size
// and the editor follows the wrapper's, the bar always taking the top 20 pixels.
//
// On the desktop the editor sits in a native window of its own (the plug-in area), a child of the
// editor window's placed below the bar. A plug-in places its own X window inside the window it
// is given as it likes (JUCE-built plug-ins move theirs to the parent's origin whenever they
// resize), so that parent's origin has to be below the bar. Off the desktop, and for the generic
// editor, the area is an ordinary child at the same place. The area's window is drawn at the scale of the window it is a
// child of. Message thread.
class EditorKeyboardGrabWrapper final : public juce::Component,
                                        private juce::Button::Listener,
                                        private juce::ComponentListener,
                                        private juce::Timer
{
public:
    // Resizing applies the editor's own limits to the area below the bar.
    class C final : public BorderedComponentBoundsConstrainer
    {
    public:
        explicit C(EditorKeyboardGrabWrapper& owner) : wrapper(owner) {}

        juce::ComponentBoundsConstrainer* getWrappedConstrainer() const override;
        juce::BorderSize<int> getAdditionalBorder() const override;

    private:
        EditorKeyboardGrabWrapper& wrapper;
    };

    // The bar's artwork, each image with twice the pixels it is shown at.
    enum class Artwork
    {
        wideOn,
        wideOff,
        narrowOn,
        narrowOff,
        logo,
        dot
    };

    static constexpr int barHeight = 20;

    // The component that holds the editor.
    class PluginArea final : public juce::Component
    {
    public:
        explicit PluginArea(const EditorKeyboardGrabWrapper& owner) : wrapper(owner) {}

        // On the desktop it has a window of its own, which must be drawn at the scale of the
        // window it lies in, or the editor would take another size than the room below the bar.
        float getDesktopScaleFactor() const override;

    private:
        const EditorKeyboardGrabWrapper& wrapper;
    };

    // The switch does not flip itself: onToggle is asked for the new value, and whoever
    // decides gives it back through setKeyboardEnabled.
    EditorKeyboardGrabWrapper(std::unique_ptr<juce::AudioProcessorEditor> editor,
                              std::function<void(bool)> onToggle);
    ~EditorKeyboardGrabWrapper() override;

    juce::AudioProcessorEditor& getEditor() { return *editor; }
    // The component that holds the editor at its origin.
    const juce::Component& getPluginArea() const { return pluginArea; }
    C& getConstrainer() { return constrainer; }

    bool isKeyboardEnabled() const { return keyboardEnabled; }
    void setKeyboardEnabled(bool enabled);

    // Lights the dot beside the switch; it dims again 100 ms after the last call.
    void showKeyboardActivity();

    void layoutBar();

    const juce::ImageButton& getToggleButton() const { return toggleButton; }
    const juce::ImageComponent& getLogo() const { return logo; }
    const juce::ImageComponent& getActivityDot() const { return activityDot; }
    const juce::Image& getImage(Artwork artwork) const;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void moved() override;
    void parentHierarchyChanged() override;

private:
    static constexpr int wideBarMinWidth = 180;
    static constexpr int logoMinWidth = 300;
    static constexpr int logoWidth = 66;
    static constexpr int dotSize = 20;
    static constexpr int activityHoldMs = 100;
    static constexpr float dotLitAlpha = 178.0f / 255.0f;
    static constexpr float dotDimAlpha = 51.0f / 255.0f;

    void buttonClicked(juce::Button* button) override;
    void componentMovedOrResized(juce::Component& component, bool wasMoved,
                                 bool wasResized) override;
    void timerCallback() override;
    // Puts the plug-in area on the wrapper's native window, or back into the wrapper when it has
    // none, and below the bar.
    void attachPluginArea();
    void placePluginArea();

    PluginArea pluginArea{*this};
    // The native window the plug-in area is a child of, if any.
    void* pluginAreaParent = nullptr;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    std::function<void(bool)> onToggle;
    // Only a plug-in's own editor gets a window for the area. The generic editor is drawn by
    // this process and cannot be placed elsewhere; nor would JUCE give it mouse input in a
    // child window of one of its own windows.
    const bool areaHasWindow;
    juce::ImageButton toggleButton{"keyboardCaptureModeToggle"};
    juce::ImageComponent logo;
    juce::ImageComponent activityDot;
    juce::Image wideOn;
    juce::Image wideOff;
    juce::Image narrowOn;
    juce::Image narrowOff;
    juce::Image logoImage;
    juce::Image dotImage;
    bool keyboardEnabled = true;
    C constrainer{*this};
};
} // namespace vadezi
