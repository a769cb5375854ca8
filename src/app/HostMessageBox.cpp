#include "app/HostMessageBox.h"

namespace vadezi
{
HostMessageBox::HostMessageBox(juce::MessageBoxIconType icon, const juce::String& message,
                               std::function<void(int)> resultCallback)
    : juce::AlertWindow(title, message, icon), onResult(std::move(resultCallback))
{
}

void HostMessageBox::show(juce::MessageBoxIconType icon, const juce::String& message,
                          const std::vector<Button>& buttons, std::function<void(int)> onResult)
{
    auto* box = new HostMessageBox(icon, message, std::move(onResult));
    for (const auto& button : buttons)
        box->addButton(button.text, button.result, button.key);
    // An alert window's buttons only end a modal state; these close the box themselves.
    for (auto* child : box->getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*>(child))
            button->onClick = [box, result = button->getCommandID()] { box->finish(result); };
    box->addToDesktop(box->getDesktopWindowStyleFlags());
    box->setVisible(true);
    box->toFront(true);
}

void HostMessageBox::finish(int result)
{
    setVisible(false);
    if (const auto callback = std::exchange(onResult, nullptr))
        callback(result);
    // Deleted once the button's click handler, which runs this, has returned.
    juce::MessageManager::callAsync(
        [box = juce::Component::SafePointer<HostMessageBox>(this)] { delete box.getComponent(); });
}
} // namespace vadezi
