#pragma once

#include "editors/BorderedComponentBoundsConstrainer.h"
#include "editors/CallbackTimer.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vadezi
{
// The desktop window that shows the hosted plug-in's editor. It is placed where the web app
// asked (or centred) and shown by its owner; while shown it floats above other windows, and it
// tells its owner where it was moved to and when the user closed it. Message thread only.
//
// The window and its editor are drawn at a scale: the window's coordinates, the positions it
// reports and the ones it is asked for, are the desktop's pixels divided by it.
class PluginWindow final : public juce::DocumentWindow
{
public:
    // What the window tells the plug-in host that owns it. Message thread.
    class Owner
    {
    public:
        virtual ~Owner() = default;
        // The window is about to be shown with its top-left at `topLeft`.
        virtual void editorOpenedAt(juce::Point<int> topLeft) = 0;
        // The shown window was moved (by the user: the window manager's own moves are left
        // out).
        virtual void editorMoved(juce::Point<int> topLeft) = 0;
        virtual void editorCloseButtonPressed() = 0;
        virtual void claimForeground(bool claim) = 0;
        // The user flipped the keyboard switch in the window's bar.
        virtual void keyboardSwitched(bool enabled) = 0;
    };

    // Resizing applies the editor's own limits to the content area, with the title bar and
    // frame around it.
    class DecoratorConstrainer final : public BorderedComponentBoundsConstrainer
    {
    public:
        explicit DecoratorConstrainer(PluginWindow& owner) : window(owner) {}
        ~DecoratorConstrainer() override = default;

        juce::ComponentBoundsConstrainer* getWrappedConstrainer() const override;
        juce::BorderSize<int> getAdditionalBorder() const override;

    private:
        PluginWindow& window;
    };

    // Where a window of the given size opens, and the lines that explain the choice.
    struct Placement
    {
        juce::Point<int> topLeft;
        std::string log;
    };
    // The requested top-left is kept when the title-bar strip above it (20 pixels high, as
    // wide as the window) shares some area with a display; without a request the window is
    // centred in the main display's user area. Otherwise, and without a main display, (40, 40).
    static Placement place(std::optional<juce::Point<int>> requested, int width, int height,
                           const std::vector<juce::Rectangle<int>>& displayAreas,
                           std::optional<juce::Rectangle<int>> mainUserArea);

    static constexpr int titleBarStripHeight = 20;
    static constexpr juce::Point<int> fallbackPosition{40, 40};
    static constexpr int activationPollMs = 50;

    // `scale` is what one pixel of the editor is on the desktop, the scale JUCE already draws
    // the display at included.
    PluginWindow(juce::AudioProcessor& processor, Owner& owner,
                 std::optional<juce::Point<int>> position, double scale);
    ~PluginWindow() override;

    // Watches for the window to be shown by the desktop, then keeps it above other windows,
    // gives up the worker's claim on the foreground and reports moves from then on.
    void startActivationPoller();
    // Message thread, now and then: tells the owner where the X server has the shown window. A
    // move that reached JUCE as no ConfigureNotify (seen with openbox under load) is still
    // reported.
    void checkPosition();
    void stopActivationPoller() { activationPoller.reset(); }

    // The keyboard switch shown in the window's bar; `notify` tells the plug-in host that the
    // user flipped it.
    void setKeyboardCaptureMode(bool enabled, bool notify);
    // A key went to the web app: the bar's dot lights up.
    void showKeyboardActivity();

    // The window's native handle, or 0 while it has none.
    unsigned long getNativeWindow() const;

    // The part of the scale JUCE does not apply already for the display.
    float getDesktopScaleFactor() const override { return windowScale; }
    void visibilityChanged() override;
    void moved() override;
    void closeButtonPressed() override;

private:
    // Where the X server has the window, in the window's units.
    std::optional<juce::Point<int>> originOnScreen() const;

    // Fixed before the window has a native one, which is made at this scale.
    float windowScale;
    juce::AudioProcessor& processor;
    Owner& owner;
    DecoratorConstrainer constrainer{*this};
    std::unique_ptr<CallbackTimer> activationPoller;
    // Whether the desktop shows the window since it was last made visible: moves before that
    // are the window manager's.
    bool showSettled = false;
    // Where the window was placed, until it has been shown once. Before its first show the
    // window's frame is unknown, and the window manager puts the frame where the window was
    // to be.
    std::optional<juce::Point<int>> firstPlace;
};
} // namespace vadezi
