/*
 * Drives the search path editor at three levels: the painting of the list model, the widget that
 * edits one list of folders, and the whole window with its three formats. The widget and window
 * tests own the stored folders and count the change callbacks, so they can check both the data and
 * whether a change was reported. Clicks and dialogs finish asynchronously, so helpers run the JUCE
 * message loop between an action and its check, which ties these tests to the message thread.
 * Tests that open real windows are skipped where there is no display.
 */
#include "discovery/PluginSearchPathEditor.h"
#include "discovery/PluginSearchPathEditorContent.h"
#include "discovery/SearchPathEditorWidget.h"
#include "discovery/SearchPathListModel.h"

#include "../ScratchFolder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vadezi
{
namespace
{
using Area = juce::Rectangle<int>;

void dispatchFor(int milliseconds)
{
    // Posted clicks, closing dialogs and other queued messages are handled while this loop runs,
    // so a check made without it would see the old state.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

// Polls in slices of 10 ms for about five seconds (500 rounds) and returns as soon as the
// condition holds. The last check after the loop catches a condition that came true during the
// final slice.
bool waitUntil(const std::function<bool()>& condition)
{
    for (int waited = 0; waited < 5000; waited += 10)
    {
        if (condition())
            return true;
        dispatchFor(10);
    }
    return condition();
}

// A click as the button delivers it: posted, then handled by the message loop.
void click(juce::Button& button)
{
    button.triggerClick();
    // The wait is a fixed time because some clicks are expected to do nothing, which leaves no
    // condition to wait for.
    dispatchFor(50);
}

bool hasDisplay()
{
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

// Searches depth first, testing a child before its descendants; the parent itself is not tested.
// Returns null if nothing matches. The component tree still owns the result, so the pointer must
// not be used once its dialog has closed.
template<typename T>
T* findChild(juce::Component& parent, const std::function<bool(T&)>& matches)
{
    for (auto* child : parent.getChildren())
    {
        if (auto* typed = dynamic_cast<T*>(child); typed != nullptr && matches(*typed))
            return typed;
        if (auto* found = findChild(*child, matches))
            return found;
    }
    return nullptr;
}

class SearchPathEditorWidgetTest : public ::testing::Test
{
protected:
    // The list box reads its rows when first painted; off screen the test does it.
    void SetUp() override { widget.getListBox().updateContent(); }

    std::vector<std::string> paths{"/a", "/b", "/c"};
    int changes = 0;
    // Declared last because it works on paths and its callback touches changes: it is built after
    // them and destroyed before them.
    SearchPathEditorWidget widget{paths, [this] { ++changes; }};
};

TEST_F(SearchPathEditorWidgetTest, RemovesTheSelectedFolderOnce)
{
    auto& remove = widget.getRemoveButton();
    // With no row selected the button must neither remove a folder nor report a change.
    click(remove);
    EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b", "/c"}));
    EXPECT_EQ(changes, 0);

    widget.getListBox().selectRow(1);
    EXPECT_EQ(widget.getModel().getSelectedRow(), 1);
    click(remove);
    EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/c"}));
    EXPECT_EQ(changes, 1);
    // The selection has to go with the folder. After /b is removed, /c moves up to row 1, and a
    // selection kept there would let the next click remove it as well.
    EXPECT_EQ(widget.getModel().getSelectedRow(), -1);
    EXPECT_EQ(widget.getListBox().getNumSelectedRows(), 0);

    click(remove);
    EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/c"}));
    EXPECT_EQ(changes, 1);

    // A selection left over from a longer list removes nothing.
    widget.getListBox().selectRow(1);
    // Shortens the list without telling the widget: row 1 is still selected, but only row 0
    // exists, so the removal must check the row against the current size.
    paths.pop_back();
    click(remove);
    EXPECT_EQ(paths, std::vector<std::string>{"/a"});
    EXPECT_EQ(changes, 1);
}

TEST_F(SearchPathEditorWidgetTest, AddsOnlyFoldersNotYetListed)
{
    widget.addPath("/b");
    EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b", "/c"}));
    EXPECT_EQ(changes, 0);

    // Paths are compared by case, so /B is a different folder from /b.
    widget.addPath("/B");
    EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b", "/c", "/B"}));
    EXPECT_EQ(changes, 1);
    // The list box knows the new row: it can be selected.
    widget.getListBox().selectRow(3);
    EXPECT_EQ(widget.getModel().getSelectedRow(), 3);
}

TEST_F(SearchPathEditorWidgetTest, LaysOutTheListAboveItsButtons)
{
    // With a margin of 10 the list spans 10 to 570 across and 10 to 110 down. The buttons start 5
    // pixels below it; "-" ends at 545 + 25 = 570, level with the list's edge, and "+" ends at
    // 540, leaving a gap of 5.
    widget.setSize(580, 150);
    EXPECT_EQ(widget.getListBox().getBounds(), Area(10, 10, 560, 100));
    EXPECT_EQ(widget.getAddButton().getBounds(), Area(515, 115, 25, 25));
    EXPECT_EQ(widget.getRemoveButton().getBounds(), Area(545, 115, 25, 25));
    EXPECT_EQ(widget.getAddButton().getButtonText(), "+");
    EXPECT_EQ(widget.getRemoveButton().getButtonText(), "-");
}

TEST_F(SearchPathEditorWidgetTest, AddsTheFolderChosenInTheDialog)
{
    if (!hasDisplay())
        GTEST_SKIP() << "no X display";
    ScratchFolder folder;
    const auto chosen = juce::File(folder.path).getFullPathName().toStdString();
    auto* modal = juce::ModalComponentManager::getInstance();

    // Chooses `folder` in the open dialog with the button named `buttonText` ("" for the
    // dialog's own action button) and waits for the dialog to go.
    const auto finishDialog = [&](const juce::String& buttonText) {
        auto* dialog = dynamic_cast<juce::FileChooserDialogBox*>(
            juce::Component::getCurrentlyModalComponent());
        // A failed ASSERT returns from this lambda, not from the test, so the caller carries on
        // after a failure here.
        ASSERT_NE(dialog, nullptr) << "no folder dialog";
        EXPECT_EQ(dialog->getName(), "Select search path");
        auto* browser = findChild<juce::FileBrowserComponent>(*dialog, [](auto&) { return true; });
        ASSERT_NE(browser, nullptr);
        // Making the folder the browser's root is enough to choose it; no entry has to be
        // selected.
        browser->setRoot(juce::File(folder.path));
        // The label of the action button is asked from the browser, so the test does not depend on
        // its wording.
        const auto text = buttonText.isEmpty() ? browser->getActionVerb() : buttonText;
        auto* button = findChild<juce::TextButton>(
            *dialog, [&](juce::TextButton& b) { return b.getButtonText() == text; });
        ASSERT_NE(button, nullptr) << text;
        click(*button);
        EXPECT_TRUE(waitUntil([&] { return modal->getNumModalComponents() == 0; }));
    };

    click(widget.getAddButton());
    ASSERT_EQ(modal->getNumModalComponents(), 1);
    // A second "+" while the dialog is open opens no other.
    auto* first = juce::Component::getCurrentlyModalComponent();
    click(widget.getAddButton());
    EXPECT_EQ(modal->getNumModalComponents(), 1);
    EXPECT_EQ(juce::Component::getCurrentlyModalComponent(), first);
    finishDialog("");
    // The dialog being gone does not mean its result has been delivered, so this waits for the
    // folder itself.
    EXPECT_TRUE(waitUntil([&] { return paths.size() == 4; }));
    EXPECT_EQ(paths.back(), chosen);
    EXPECT_EQ(changes, 1);

    // The dialog opens again once closed; the same folder again, or a cancelled dialog,
    // changes nothing.
    click(widget.getAddButton());
    finishDialog("");
    click(widget.getAddButton());
    finishDialog("Cancel");
    // Gives a late result time to arrive; otherwise the checks below could pass before an unwanted
    // change was made.
    dispatchFor(50);
    EXPECT_EQ(paths.size(), 4u);
    EXPECT_EQ(changes, 1);
}

// The row and selected fields are passed to the painter; filled and text say what must then be
// seen in the image.
struct PaintCase
{
    const char* name;
    int row;
    bool selected;
    bool filled;
    bool text;
};

TEST(SearchPathListModel, PaintsListedRowsOnly)
{
    std::vector<std::string> paths{"/MMMM"};
    SearchPathListModel model(paths);
    EXPECT_EQ(model.getNumRows(), 1);
    const juce::Colour fill(SearchPathListModel::selectedFillArgb);

    const std::vector<PaintCase> cases{
        {"selected", 0, true, true, true},
        {"not selected", 0, false, false, true},
        {"past the last folder", 1, true, false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The image starts cleared, so a pixel nobody painted compares equal to a default, fully
        // transparent Colour.
        juce::Image image(juce::Image::ARGB, 200, 20, true);
        {
            // The enclosing block ends the Graphics before any pixel is read.
            juce::Graphics g(image);
            model.paintListBoxItem(c.row, g, 200, 20, c.selected);
        }
        const auto background = c.filled ? fill : juce::Colour();
        EXPECT_EQ(image.getPixelAt(0, 0), background);
        // The text starts 4 pixels in (its edge may shade column 3); its most opaque pixel
        // shows its colour.
        int textPixels = 0;
        juce::Colour strongest;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 200; ++x)
            {
                const auto pixel = image.getPixelAt(x, y);
                if (pixel == background)
                    continue;
                ++textPixels;
                EXPECT_GE(x, 3) << "text at column " << x;
                // Smoothed glyph edges are partly transparent, so the pixel with the highest alpha
                // comes closest to the pure text colour.
                if (pixel.getAlpha() > strongest.getAlpha())
                    strongest = pixel;
            }
        EXPECT_EQ(textPixels > 0, c.text);
        // On a filled row the glyph edges blend with the fill, so alpha no longer picks out the
        // text colour; the colour is therefore checked on the unfilled row.
        if (c.text && !c.filled)
        {
            // The small tolerance allows for rounding in pixels that are not fully opaque.
            EXPECT_NEAR(strongest.getRed(), 0xD3, 3);
            EXPECT_NEAR(strongest.getGreen(), 0xD3, 3);
            EXPECT_NEAR(strongest.getBlue(), 0xD3, 3);
        }
    }
}

TEST(PluginSearchPathEditor, OpensCentredWithEveryFormatAndPassesOnEveryChange)
{
    if (!hasDisplay())
        GTEST_SKIP() << "no X display";
    SearchPathSettings settings;
    // One flag differs from the other two, which keep their defaults, so the test can tell that
    // the switches open on stored values.
    settings.useVstDefaultSearchPaths = false;
    settings.vstSearchPaths = {"/v"};
    int changes = 0;
    int closes = 0;
    std::unique_ptr<PluginSearchPathEditor> window;
    window = std::make_unique<PluginSearchPathEditor>(
        settings,
        [&] {
            ++closes;
            // This destroys the window while its closeButtonPressed is still running, so the
            // window must not touch its own members after making this callback.
            window.reset();
        },
        [&] { ++changes; });

    const auto& userArea = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    // The window is centred by size: a user area of 1920 by 1080 would put it at (1920 - 600) / 2
    // = 660 and (1080 - 570) / 2 = 255.
    EXPECT_EQ(window->getBounds(),
              Area((userArea.getWidth() - 600) / 2, (userArea.getHeight() - 570) / 2, 600, 570));
    EXPECT_EQ(window->getName(), "Edit Plugin Search Paths");
    EXPECT_TRUE(window->isUsingNativeTitleBar());
    EXPECT_FALSE(window->isResizable());
    EXPECT_TRUE(window->isOpaque());
    EXPECT_TRUE(window->isVisible());
    ASSERT_NE(window->getPeer(), nullptr);
    const auto style = window->getPeer()->getStyleFlags();
    EXPECT_NE(style & juce::ComponentPeer::windowHasMinimiseButton, 0);
    EXPECT_NE(style & juce::ComponentPeer::windowHasCloseButton, 0);
    EXPECT_EQ(style & juce::ComponentPeer::windowHasMaximiseButton, 0);
    EXPECT_EQ(style & juce::ComponentPeer::windowIsResizable, 0);

    auto* content = dynamic_cast<PluginSearchPathEditorContent*>(window->getContentComponent());
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->getBounds(), Area(0, 0, 600, 570));
    // The three formats repeat one block every 190 pixels, at 10, 200 and 390: a label row 20
    // high, then a list 150 high. The last list ends at 560, which leaves a margin of 10.
    EXPECT_EQ(content->getVstLabel().getBounds(), Area(10, 10, 580, 20));
    EXPECT_EQ(content->getVstDefaultToggle().getBounds(), Area(100, 10, 500, 20));
    EXPECT_EQ(content->getVstWidget().getBounds(), Area(10, 30, 580, 150));
    EXPECT_EQ(content->getVst3Label().getBounds(), Area(10, 200, 580, 20));
    EXPECT_EQ(content->getVst3DefaultToggle().getBounds(), Area(100, 200, 500, 20));
    EXPECT_EQ(content->getVst3Widget().getBounds(), Area(10, 220, 580, 150));
    EXPECT_EQ(content->getLv2Label().getBounds(), Area(10, 390, 580, 20));
    EXPECT_EQ(content->getLv2DefaultToggle().getBounds(), Area(100, 390, 500, 20));
    EXPECT_EQ(content->getLv2Widget().getBounds(), Area(10, 410, 580, 150));
    EXPECT_EQ(content->getVstLabel().getText(), "VST");
    EXPECT_EQ(content->getVst3Label().getText(), "VST3");
    EXPECT_EQ(content->getLv2Label().getText(), "LV2");
    for (auto* toggle : {&content->getVstDefaultToggle(), &content->getVst3DefaultToggle(),
                         &content->getLv2DefaultToggle()})
        EXPECT_EQ(toggle->getButtonText(), "Include default search paths");

    // The switches open on the stored flags, which is no change.
    EXPECT_FALSE(content->getVstDefaultToggle().getToggleState());
    EXPECT_TRUE(content->getVst3DefaultToggle().getToggleState());
    EXPECT_TRUE(content->getLv2DefaultToggle().getToggleState());
    EXPECT_EQ(changes, 0);

    // Any switch stores every flag as shown.
    content->getVstDefaultToggle().setToggleState(true, juce::sendNotificationSync);
    EXPECT_TRUE(settings.useVstDefaultSearchPaths);
    EXPECT_TRUE(settings.useVst3DefaultSearchPaths);
    EXPECT_EQ(changes, 1);
    content->getVst3DefaultToggle().setToggleState(false, juce::sendNotificationSync);
    EXPECT_TRUE(settings.useVstDefaultSearchPaths);
    EXPECT_FALSE(settings.useVst3DefaultSearchPaths);
    EXPECT_EQ(changes, 2);
    content->getLv2DefaultToggle().setToggleState(false, juce::sendNotificationSync);
    // The two flags set earlier must keep their values when the third switch stores all of them.
    EXPECT_TRUE(settings.useVstDefaultSearchPaths);
    EXPECT_FALSE(settings.useVst3DefaultSearchPaths);
    EXPECT_FALSE(settings.useLv2DefaultSearchPaths);
    EXPECT_EQ(changes, 3);

    // Each list edits its own format's folders.
    content->getVstWidget().addPath("/v2");
    content->getVst3Widget().addPath("/v3");
    content->getLv2Widget().addPath("/l");
    EXPECT_EQ(settings.vstSearchPaths, (std::vector<std::string>{"/v", "/v2"}));
    EXPECT_EQ(settings.vst3SearchPaths, std::vector<std::string>{"/v3"});
    EXPECT_EQ(settings.lv2SearchPaths, std::vector<std::string>{"/l"});
    // Three switch changes and three added folders make six reports.
    EXPECT_EQ(changes, 6);

    // The owner destroys the window from the close callback.
    window->closeButtonPressed();
    EXPECT_EQ(closes, 1);
    // The callback reset the pointer, so the window must not be used from here on.
    EXPECT_EQ(window, nullptr);
}
} // namespace
} // namespace vadezi
