#include "app/VadeziPluginTrayIconComponent.h"

#include "app/Tray.h"
#include "base/Embedded.h"

#include <cstddef>

VADEZI_EMBEDDED_FILE(trayIconPng)
VADEZI_EMBEDDED_FILE(trayIconTemplatePng)

namespace vadezi
{
namespace
{
constexpr const char* tooltip = "Nimbrel Vadezi";
// The icon window's title, by which the desktop (and a test) can tell it from the host's dialogs.
constexpr const char* windowTitle = "Nimbrel Vadezi tray icon";
constexpr int iconSize = 22;
} // namespace

VadeziPluginTrayIconComponent::VadeziPluginTrayIconComponent(std::function<void(int)> chosen)
    : onChosen(std::move(chosen))
{
    setName(windowTitle);
    setSize(iconSize, iconSize);
    // The notification area, not the window manager, must take the icon's window: unmanaged
    // from the start, it cannot be framed as a top-level window before the dock request lands.
    addToDesktop(juce::ComponentPeer::windowIsTemporary);
    setIconImage(juce::ImageFileFormat::loadFrom(embedded::trayIconPng, embedded::trayIconPngSize),
                 juce::ImageFileFormat::loadFrom(embedded::trayIconTemplatePng,
                                                 embedded::trayIconTemplatePngSize));
    setIconTooltip(tooltip);
}

// Deleting the component takes the icon out of the notification area.
VadeziPluginTrayIconComponent::~VadeziPluginTrayIconComponent() = default;

void VadeziPluginTrayIconComponent::mouseDown(const juce::MouseEvent&)
{
    juce::PopupMenu menu;
    for (const auto& [item, label] : Tray::menu())
        menu.addItem(item, label);

    const auto at = juce::Desktop::getMousePosition();
    // The menu may outlive the icon: its answer then goes nowhere.
    juce::Component::SafePointer<VadeziPluginTrayIconComponent> self(this);
    menu.showMenuAsync(juce::PopupMenu::Options().withTargetScreenArea({at.x, at.y, 1, 1}),
                       [self](int item) {
                           if (self != nullptr && self->onChosen)
                               self->onChosen(item);
                       });
}
} // namespace vadezi
