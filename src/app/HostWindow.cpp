/*
 * Shows a small fixed-size window with the version, the number of workers, the allowed origins and
 * one button per entry of the tray menu. The content component builds its labels and buttons once,
 * sizes itself to them, and the window then takes its size from the content. A click passes the
 * entry's id to the callback given at construction. Closing only hides the window, so the same
 * object can be presented again.
 */
#include "app/HostWindow.h"

#include "app/Tray.h"
#include "app/VersionText.h"
#include "base/ThreadCheck.h"
#include "net/AllowedOrigins.h"

#include <vector>

namespace vadezi
{
namespace
{
constexpr int width = 360;
constexpr int lineHeight = 24;
constexpr int buttonHeight = 28;
constexpr int margin = 12;
// How often the worker count is read while the window shows.
constexpr int refreshMs = 500;

// One line each: "Allowed origins:", then the origins.
std::vector<juce::String> originLines()
{
    std::vector<juce::String> lines{"Allowed origins:"};
    // The length is passed along, so the origin's characters need no terminating NUL.
    for (const auto origin : allowedOrigins())
        lines.push_back("    " +
                        juce::String::fromUTF8(origin.data(), static_cast<int>(origin.size())));
    return lines;
}
} // namespace

class HostWindow::Content final : public juce::Component, private juce::Timer
{
public:
    Content(std::function<std::size_t()> workerCount, std::function<void(int)> chosen)
        : workers(std::move(workerCount))
    {
        version.setText("Version " + juce::String(versionNumber()), juce::dontSendNotification);
        for (auto* label : {&version, &running})
            addAndMakeVisible(*label);
        for (const auto& line : originLines())
        {
            auto& label = *origins.emplace_back(std::make_unique<juce::Label>());
            label.setText(line, juce::dontSendNotification);
            addAndMakeVisible(label);
        }
        for (const auto& [item, text] : Tray::menu())
        {
            auto& button = *buttons.emplace_back(std::make_unique<juce::TextButton>(text));
            // Each button keeps its own copy of the callback and of its entry's id; an empty
            // callback makes the click do nothing.
            button.onClick = [chosen, id = item] {
                if (chosen)
                    chosen(id);
            };
            addAndMakeVisible(button);
        }
        refresh();
        // Comes after the labels and buttons exist, because setSize() runs resized(), which lays
        // them out. The height must match the steps taken there: with two origins (three lines
        // with the heading) and three buttons it is 24 + 24 * 5 + 3 * 34 = 246.
        setSize(width, margin * 2 + lineHeight * (2 + static_cast<int>(origins.size())) +
                           static_cast<int>(buttons.size()) * (buttonHeight + margin / 2));
    }

    ~Content() override { stopTimer(); }

    void resized() override
    {
        auto area = getLocalBounds().reduced(margin);
        for (auto* label : {&version, &running})
            label->setBounds(area.removeFromTop(lineHeight));
        for (auto& label : origins)
            label->setBounds(area.removeFromTop(lineHeight));
        for (auto& button : buttons)
        {
            area.removeFromTop(margin / 2);
            button->setBounds(area.removeFromTop(buttonHeight));
        }
    }

    void visibilityChanged() override
    {
        if (isShowing())
        {
            refresh();
            startTimer(refreshMs);
        }
        else
        {
            stopTimer();
        }
    }

private:
    void timerCallback() override { refresh(); }

    void refresh()
    {
        const auto count = workers ? workers() : 0;
        running.setText("Running: " + juce::String(count) + (count == 1 ? " worker" : " workers"),
                        juce::dontSendNotification);
    }

    std::function<std::size_t()> workers;
    juce::Label version;
    juce::Label running;
    // Held by pointer because components cannot be moved, and the parent keeps their addresses
    // while the vector grows.
    std::vector<std::unique_ptr<juce::Label>> origins;
    std::vector<std::unique_ptr<juce::TextButton>> buttons;
};

HostWindow::HostWindow(std::function<std::size_t()> workers, std::function<void(int)> onChosen)
    : juce::DocumentWindow(title,
                           juce::LookAndFeel::getDefaultLookAndFeel().findColour(
                               juce::ResizableWindow::backgroundColourId),
                           closeButton | minimiseButton, false),
      content(std::make_unique<Content>(std::move(workers), std::move(onChosen)))
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    setUsingNativeTitleBar(true);
    // The window fits itself to the content but does not own it; the unique_ptr does.
    setContentNonOwned(content.get(), true);
    setResizable(false, false);
    addToDesktop();
}

HostWindow::~HostWindow()
{
    // Members are destroyed before the base class, so the window lets go of the content while it
    // still exists.
    clearContentComponent();
}

void HostWindow::present()
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    // Centred only the first time, so that later calls keep the place the user moved it to.
    if (!placed)
    {
        centreWithSize(getWidth(), getHeight());
        placed = true;
    }
    setVisible(true);
    setMinimised(false);
    toFront(true);
}

void HostWindow::closeButtonPressed()
{
    setVisible(false);
}
} // namespace vadezi
