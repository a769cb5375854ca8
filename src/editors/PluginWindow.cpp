#include "editors/PluginWindow.h"

#include "base/Log.h"
#include "base/ThreadCheck.h"
#include "editors/EditorKeyboardGrabWrapper.h"
#include "platform/Display.h"

#include <sstream>

namespace vadezi
{
namespace
{
void describe(std::ostream& out, juce::Rectangle<int> area)
{
    out << area.getX() << ',' << area.getY() << ' ' << area.getWidth() << 'x' << area.getHeight()
        << '\n';
}

// JUCE draws every window at its display's scale (taken from the desktop's settings; 1 on most
// X desktops); the window adds what that leaves of `scale`.
float scaleBeyondDisplay(double scale)
{
    const auto& desktop = juce::Desktop::getInstance();
    double display = 1.0;
    if (const auto* primary = desktop.getDisplays().getPrimaryDisplay(); primary != nullptr)
        if (primary->scale > 0.0)
            display = primary->scale / double(desktop.getGlobalScaleFactor());
    return float(scale / display);
}

// An area of JUCE's display coordinates in a window's drawn at `scale` more.
juce::Rectangle<int> inWindowUnits(juce::Rectangle<int> area, float scale)
{
    return (area.toFloat() / scale).toNearestInt();
}
} // namespace

juce::ComponentBoundsConstrainer* PluginWindow::DecoratorConstrainer::getWrappedConstrainer() const
{
    auto* content = window.getContentComponent();
    if (auto* editor = dynamic_cast<juce::AudioProcessorEditor*>(content))
        return editor->getConstrainer();
    if (auto* wrapper = dynamic_cast<EditorKeyboardGrabWrapper*>(content))
        return &wrapper->getConstrainer();
    return nullptr;
}

juce::BorderSize<int> PluginWindow::DecoratorConstrainer::getAdditionalBorder() const
{
    juce::BorderSize<int> frame;
    auto* peer = window.isOnDesktop()                     ? window.getPeer()
                 : window.getParentComponent() != nullptr ? window.getParentComponent()->getPeer()
                                                          : nullptr;
    if (peer != nullptr)
        if (const auto size = peer->getFrameSizeIfPresent())
            frame = *size;
    // The frame is measured in the display's units, the window in its own.
    const auto scale = window.getDesktopScaleFactor();
    const auto inWindow = [scale](int length) { return juce::roundToInt(float(length) / scale); };
    const auto content = window.getContentComponentBorder();
    return {inWindow(frame.getTop()) + content.getTop(),
            inWindow(frame.getLeft()) + content.getLeft(),
            inWindow(frame.getBottom()) + content.getBottom(),
            inWindow(frame.getRight()) + content.getRight()};
}

PluginWindow::Placement PluginWindow::place(std::optional<juce::Point<int>> requested, int width,
                                            int height,
                                            const std::vector<juce::Rectangle<int>>& displayAreas,
                                            std::optional<juce::Rectangle<int>> mainUserArea)
{
    juce::Point<int> proposed = fallbackPosition;
    if (requested.has_value())
        proposed = *requested;
    else if (mainUserArea.has_value())
        // Measured from 0, not from the display's own origin.
        proposed = {(mainUserArea->getWidth() - width) / 2,
                    (mainUserArea->getHeight() - height) / 2};

    const juce::Rectangle<int> strip(proposed.x, proposed.y - titleBarStripHeight, width,
                                     titleBarStripHeight);
    std::ostringstream log;
    log << "Display rectangles:\n";
    bool onADisplay = false;
    for (const auto& area : displayAreas)
    {
        describe(log, area);
        onADisplay = onADisplay || (area.getWidth() > 0 && area.getHeight() > 0 &&
                                    !area.getIntersection(strip).isEmpty());
    }
    log << "Testing: ";
    describe(log, strip);
    log << "Result: " << int(onADisplay) << '\n';
    return {onADisplay ? proposed : fallbackPosition, log.str()};
}

PluginWindow::PluginWindow(juce::AudioProcessor& pluginProcessor, Owner& windowOwner,
                           std::optional<juce::Point<int>> position, double scale)
    : juce::DocumentWindow(pluginProcessor.getName(),
                           juce::LookAndFeel::getDefaultLookAndFeel().findColour(
                               juce::ResizableWindow::backgroundColourId),
                           minimiseButton | closeButton, false),
      windowScale(scaleBeyondDisplay(scale)), processor(pluginProcessor), owner(windowOwner)
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    // Always on top before the native window exists: on X11 the level can only be given when
    // the window is made, so setting it later would make the window anew under its editor.
    setAlwaysOnTop(true);
    addToDesktop();
    {
        std::ostringstream line;
        line << "Creating plugin window for " << static_cast<const void*>(&processor);
        logLine(line.str());
    }
    setSize(400, 300);
    setOpaque(true);
    setUsingNativeTitleBar(true);

    // A plug-in without an editor of its own, or with one JUCE cannot show here (an LV2
    // plug-in's GTK or Qt interface), gets a slider for each of its parameters instead.
    auto* editor = processor.createEditorIfNeeded();
    if (editor == nullptr)
    {
        logLine("The plug-in has no editor that can be shown; using the generic editor");
        editor = new juce::GenericAudioProcessorEditor(processor);
    }
    setContentOwned(new EditorKeyboardGrabWrapper(
                        std::unique_ptr<juce::AudioProcessorEditor>(editor),
                        [this](bool enabled) { setKeyboardCaptureMode(enabled, true); }),
                    true);
    // A hosted plug-in hears of the scale through its format (VST3's content scale, the VST2
    // vendor call JUCE makes to plug-ins that can take it) and gives its size at that scale;
    // told once its editor has its place in the window, it sizes the window before it is placed.
    // Other editors are scaled by the window alone.
    if (!juce::approximatelyEqual(windowScale, 1.0f) &&
        dynamic_cast<juce::AudioPluginInstance*>(&processor) != nullptr)
        editor->setScaleFactor(windowScale);
    setResizable(editor->isResizable(), false);
    setConstrainer(&constrainer);

    std::vector<juce::Rectangle<int>> displayAreas;
    std::optional<juce::Rectangle<int>> mainUserArea;
    for (const auto& display : juce::Desktop::getInstance().getDisplays().displays)
    {
        displayAreas.push_back(inWindowUnits(display.totalArea, windowScale));
        if (display.isMain && !mainUserArea.has_value())
            mainUserArea = inWindowUnits(display.userArea, windowScale);
    }
    const auto placement = place(position, getWidth(), getHeight(), displayAreas, mainUserArea);
    writeLine(2, placement.log.substr(0, placement.log.size() - 1));
    setTopLeftPosition(placement.topLeft);
    firstPlace = placement.topLeft;

    // Shown by the owner once the host lets editors float above other programs: shown here, it
    // would be hidden again at once whenever that decision is still to come, and shown once more.
    owner.editorOpenedAt(getPosition());
}

PluginWindow::~PluginWindow()
{
    clearContentComponent();
    activationPoller.reset();
}

unsigned long PluginWindow::getNativeWindow() const
{
    auto* peer = isOnDesktop()                     ? getPeer()
                 : getParentComponent() != nullptr ? getParentComponent()->getPeer()
                                                   : nullptr;
    return peer != nullptr ? reinterpret_cast<unsigned long>(peer->getNativeHandle()) : 0;
}

void PluginWindow::startActivationPoller()
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    activationPoller = std::make_unique<CallbackTimer>([this] {
        const auto native = getNativeWindow();
        if (!platform::isWindowViewable(native))
            return;
        // The window manager has placed the window and shown it: it moves from here on only
        // when the user moves it. Shown for the first time, it may lie off its place by the
        // frame that it now has: JUCE takes the frame into account from now on.
        if (const auto origin = originOnScreen();
            firstPlace.has_value() && origin.has_value() && *origin != *firstPlace)
        {
            // JUCE still takes the window to be where it was put, and would not move it there.
            setTopLeftPosition(firstPlace->translated(0, 1));
            setTopLeftPosition(*firstPlace);
        }
        firstPlace.reset();
        showSettled = true;
        // A user quick enough to move the window before the show settled moved it unseen:
        // where it is now is news, unless it is a place the window manager passes through
        // while it places the window, which the owner's wait for the window to stay put
        // leaves out.
        owner.editorMoved(getPosition());
        // Only a managed window can be given a level; one shown again has lost it.
        platform::keepWindowAbove(native);
        owner.claimForeground(false);
        // Destroys this callable's own timer: nothing may follow.
        activationPoller.reset();
    });
    activationPoller->startTimer(activationPollMs);
}

void PluginWindow::checkPosition()
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    if (!isVisible() || !showSettled)
        return;
    if (const auto origin = originOnScreen())
        owner.editorMoved(*origin);
}

std::optional<juce::Point<int>> PluginWindow::originOnScreen() const
{
    auto* peer = getPeer();
    if (peer == nullptr)
        return std::nullopt;
    const auto origin = platform::windowOrigin(getNativeWindow());
    if (!origin.has_value())
        return std::nullopt;
    const auto scale = peer->getPlatformScaleFactor() * getDesktopScaleFactor();
    return juce::Point<int>{juce::roundToInt(origin->first / scale),
                            juce::roundToInt(origin->second / scale)};
}

void PluginWindow::setKeyboardCaptureMode(bool enabled, bool notify)
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    if (auto* wrapper = dynamic_cast<EditorKeyboardGrabWrapper*>(getContentComponent()))
        wrapper->setKeyboardEnabled(enabled);
    if (notify)
        owner.keyboardSwitched(enabled);
}

void PluginWindow::showKeyboardActivity()
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    if (auto* wrapper = dynamic_cast<EditorKeyboardGrabWrapper*>(getContentComponent()))
        wrapper->showKeyboardActivity();
}

void PluginWindow::visibilityChanged()
{
    juce::DocumentWindow::visibilityChanged();
    if (!isVisible())
        showSettled = false;
}

void PluginWindow::moved()
{
    juce::DocumentWindow::moved();
    // Only the user moves a window that is shown. The window manager puts a hidden window back
    // where its frame was, and a window being shown passes through the first place of its new
    // frame before it is placed; the activation poller sees the window once it is shown.
    if (isVisible() && showSettled)
        owner.editorMoved(getPosition());
}

void PluginWindow::closeButtonPressed()
{
    owner.editorCloseButtonPressed();
}
} // namespace vadezi
