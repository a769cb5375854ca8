#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

namespace vadezi
{
// The host's message boxes. They are not modal: the tray icon and its menu are the host's only
// way in, and a box waiting for an answer must not lock the user out of them (JUCE's modal
// state closes any menu that opens above a modal box). Message thread.
class HostMessageBox final : public juce::AlertWindow
{
public:
    struct Button
    {
        juce::String text;
        int result;
        juce::KeyPress key;
    };

    static constexpr const char* title = "Nimbrel Vadezi";

    // Whether the box takes the keyboard focus when it appears. A question that comes unasked,
    // while the user may be typing in another program, leaves the focus there: the box shows
    // above other windows, and only a click in it, or a key pressed once the user has turned to
    // it, answers it.
    enum class Focus
    {
        take,
        leave,
    };

    // Shows the box; when one of its buttons is pressed the box closes and `onResult` gets that
    // button's result.
    static void show(juce::MessageBoxIconType icon, const juce::String& message,
                     const std::vector<Button>& buttons, std::function<void(int)> onResult,
                     Focus focus = Focus::take);

private:
    HostMessageBox(juce::MessageBoxIconType icon, const juce::String& message,
                   std::function<void(int)> onResult, Focus focus);
    void finish(int result);
    void visibilityChanged() override;

    std::function<void(int)> onResult;
    const Focus focus;
};
} // namespace vadezi
