#include "app/HostMessageBox.h"

#include "platform/FocusOnMap.h"

namespace vadezi
{
HostMessageBox::HostMessageBox(juce::MessageBoxIconType icon, const juce::String& message,
                               std::function<void(int)> resultCallback, Focus focusWhenShown)
    : juce::AlertWindow(title, message, icon), onResult(std::move(resultCallback)),
      focus(focusWhenShown)
{
}

void HostMessageBox::show(juce::MessageBoxIconType icon, const juce::String& message,
                          const std::vector<Button>& buttons, std::function<void(int)> onResult,
                          Focus focus)
{
    auto* box = new HostMessageBox(icon, message, std::move(onResult), focus);
    for (const auto& button : buttons)
        box->addButton(button.text, button.result, button.key);
    // An alert window's buttons only end a modal state; these close the box themselves.
    for (auto* child : box->getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*>(child))
            button->onClick = [box, result = button->getCommandID()] { box->finish(result); };
    if (focus == Focus::leave)
        // A box that does not take the focus would soon be covered by the program that has it.
        // On X11 the level comes with the native window, which this makes anew: before it is
        // shown.
        box->setAlwaysOnTop(true);
    box->addToDesktop(box->getDesktopWindowStyleFlags());
    if (focus == Focus::take)
    {
        box->setVisible(true);
        box->toFront(true);
        return;
    }
    if (auto* peer = box->getPeer())
        platform::declineFocusOnMap(reinterpret_cast<unsigned long>(peer->getNativeHandle()));
    box->setVisible(true);
}

void HostMessageBox::visibilityChanged()
{
    // A top-level window brings itself to the front with the focus whenever it is shown.
    if (focus == Focus::take)
        juce::AlertWindow::visibilityChanged();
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
