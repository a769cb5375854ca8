#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>

namespace vadezi
{
// The host's icon in the notification area. Any click on it opens a small menu: check for
// updates, clear the trust store, edit the plug-in search paths, quit.
class VadeziPluginTrayIconComponent final : public juce::SystemTrayIconComponent
{
public:
    enum MenuItem
    {
        checkForUpdates = 1,
        clearTrustStore = 2,
        editSearchPaths = 3,
        quit = 4,
    };

    VadeziPluginTrayIconComponent(std::function<void()> onClearTrustStore,
                                  std::function<void()> onCheckForUpdates,
                                  std::function<void()> onEditSearchPaths);
    ~VadeziPluginTrayIconComponent() override;

    void mouseDown(const juce::MouseEvent& event) override;

private:
    void menuItemChosen(int item);

    std::function<void()> onClearTrustStore;
    std::function<void()> onCheckForUpdates;
    std::function<void()> onEditSearchPaths;
};
} // namespace vadezi
