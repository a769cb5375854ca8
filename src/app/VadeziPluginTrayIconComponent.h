#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>

namespace vadezi
{
// The host's icon in an XEmbed notification area. Any click on it opens the tray's menu; the
// item chosen goes to `onChosen`.
class VadeziPluginTrayIconComponent final : public juce::SystemTrayIconComponent
{
public:
    explicit VadeziPluginTrayIconComponent(std::function<void(int)> onChosen);
    ~VadeziPluginTrayIconComponent() override;

    void mouseDown(const juce::MouseEvent& event) override;

private:
    std::function<void(int)> onChosen;
};
} // namespace vadezi
