#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace vadezi
{
// The host's own small window, for desktops where its icon has nowhere to go (GNOME without
// the AppIndicator extension) and for a second start of the program: the version, how many
// workers run, the web page origins that may connect, and the tray menu's actions as buttons.
// Closing it only hides it; the host runs on. Message thread.
class HostWindow final : public juce::DocumentWindow
{
public:
    static constexpr const char* title = "Nimbrel Vadezi";

    // `workers` tells how many workers run now; `onChosen` gets the tray menu item of the
    // button pressed.
    HostWindow(std::function<std::size_t()> workers, std::function<void(int)> onChosen);
    ~HostWindow() override;

    // Shows the window in front, centred when it was not shown before.
    void present();

    void closeButtonPressed() override;

private:
    class Content;
    std::unique_ptr<Content> content;
    bool placed = false;
};
} // namespace vadezi
