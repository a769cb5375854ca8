/*
 * Checks the wrapper that puts a 20 pixel bar with a keyboard switch, a logo and an activity dot
 * above a plug-in editor. The fixture builds a wrapper around a stub editor and records each value
 * the switch asks for. The tests then go through layout by width, the click and its answer,
 * resizing from either side, size limits, the dot's timing, native windows and deletion. Clicks
 * and the dot's dimming need the message loop, so those tests run it for short spells.
 */
#include "editors/EditorKeyboardGrabWrapper.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace vadezi
{
namespace
{
using Artwork = EditorKeyboardGrabWrapper::Artwork;
using Area = juce::Rectangle<int>;

// Exists because an AudioProcessorEditor must be built on a processor. It makes no editor itself,
// since the fixture creates SizedEditor directly.
class StubProcessor final : public juce::AudioProcessor
{
public:
    const juce::String getName() const override { return "stub"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}
};

// What an editor saw when it was deleted.
struct Deletion
{
    bool deleted = false;
    bool hadParent = false;
};

class SizedEditor final : public juce::AudioProcessorEditor
{
public:
    SizedEditor(juce::AudioProcessor& owner, int width, int height, Deletion* seen = nullptr)
        : juce::AudioProcessorEditor(owner), deletion(seen)
    {
        // Sized before the wrapper receives it, because the wrapper takes its first size from the
        // editor: 300x100 gives a wrapper of 300x120.
        setSize(width, height);
    }
    ~SizedEditor() override
    {
        // The parent can still be read here, because the base class destructors, which detach the
        // component, run after this body.
        if (deletion != nullptr)
            *deletion = {true, getParentComponent() != nullptr};
    }

private:
    // Not owned and may be null; when set, it must outlive the editor, which writes to it while
    // being destroyed.
    Deletion* deletion;
};

class EditorKeyboardGrabWrapperTest : public ::testing::Test
{
protected:
    // The callback captures the fixture, and the editor refers to its processor, so a wrapper must
    // be gone before the fixture is. The tests manage this by holding it in a local variable.
    std::unique_ptr<EditorKeyboardGrabWrapper> wrap(int width, int height,
                                                    Deletion* deletion = nullptr)
    {
        return std::make_unique<EditorKeyboardGrabWrapper>(
            std::make_unique<SizedEditor>(processor, width, height, deletion),
            [this](bool value) { toggles.push_back(value); });
    }

    // Delivers queued messages and timer callbacks for about this long; without it a triggered
    // click would never reach the button's handler.
    static void dispatchFor(int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
    }

    // The editor fills the plug-in area, which takes `area` of the wrapper.
    static void expectBelowTheBar(EditorKeyboardGrabWrapper& wrapper, Area area)
    {
        EXPECT_EQ(wrapper.getPluginArea().getBounds(), area);
        // The editor's bounds are relative to the plug-in area and not to the wrapper, hence the
        // same size at origin zero.
        EXPECT_EQ(wrapper.getEditor().getBounds(), area.withZeroOrigin());
    }

    StubProcessor processor;
    // Values passed to the wrapper's callback, in order, so both a missing and an extra request
    // show up.
    std::vector<bool> toggles;
};

struct LayoutCase
{
    int width;
    bool wide;
    Area button;
    bool logoShown;
};

// The button is centred with the remainder rounded down: at 179 the narrow one gives (179 - 83) /
// 2 = 48, and at 299 the wide one gives (299 - 180) / 2 = 59. The widths sit on either side of the
// two switches, from narrow to wide artwork at 180 and to a visible logo at 300.
TEST_F(EditorKeyboardGrabWrapperTest, LaysOutTheBarForTheWrapperWidth)
{
    // Wide artwork is 360x40 and narrow 166x40, shown at half their pixels.
    const std::vector<LayoutCase> cases{
        {179, false, {48, 0, 83, 20}, false},
        {180, true, {0, 0, 180, 20}, false},
        {299, true, {59, 0, 180, 20}, false},
        {300, true, {60, 0, 180, 20}, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.width);
        auto wrapper = wrap(c.width, 100);
        const auto& button = wrapper->getToggleButton();
        EXPECT_EQ(wrapper->getBounds(), Area(0, 0, c.width, 120));
        EXPECT_TRUE(wrapper->isOpaque());
        // Comparing juce::Image objects asks whether they share the same pixel data, not whether
        // they look alike, so the button must use the very image that getImage returns.
        EXPECT_EQ(button.getNormalImage(),
                  wrapper->getImage(c.wide ? Artwork::wideOn : Artwork::narrowOn));
        EXPECT_EQ(button.getBounds(), c.button);
        // The dot starts where the button ends, for example at 48 + 83 = 131 for a width of 179.
        EXPECT_EQ(wrapper->getActivityDot().getBounds(), Area(c.button.getRight(), 0, 20, 20));
        EXPECT_EQ(wrapper->getLogo().getBounds(), Area(0, 0, 66, 20));
        // A hidden logo keeps its bounds and only loses its image.
        EXPECT_EQ(wrapper->getLogo().getImage().isValid(), c.logoShown);
        if (c.logoShown)
        {
            EXPECT_EQ(wrapper->getLogo().getImage(), wrapper->getImage(Artwork::logo));
        }
        expectBelowTheBar(*wrapper, Area(0, 20, c.width, 100));

        // Turning the keyboard off swaps the artwork for its counterpart of the same size, so the
        // button must not move.
        wrapper->setKeyboardEnabled(false);
        EXPECT_FALSE(wrapper->isKeyboardEnabled());
        EXPECT_EQ(button.getNormalImage(),
                  wrapper->getImage(c.wide ? Artwork::wideOff : Artwork::narrowOff));
        EXPECT_EQ(button.getBounds(), c.button);
    }
}

TEST_F(EditorKeyboardGrabWrapperTest, EmbeddedArtworkHasItsPixelSizes)
{
    auto wrapper = wrap(300, 100);
    // These are pixel sizes, twice the layout sizes: the 132x40 logo takes 66x20 in the bar.
    const std::vector<std::pair<Artwork, juce::Rectangle<int>>> sizes{
        {Artwork::wideOn, {360, 40}},   {Artwork::wideOff, {360, 40}},
        {Artwork::narrowOn, {166, 40}}, {Artwork::narrowOff, {166, 40}},
        {Artwork::logo, {132, 40}},     {Artwork::dot, {40, 40}},
    };
    for (const auto& [artwork, size] : sizes)
    {
        SCOPED_TRACE(static_cast<int>(artwork));
        EXPECT_EQ(wrapper->getImage(artwork).getBounds(), size);
    }
}

TEST_F(EditorKeyboardGrabWrapperTest, TheSwitchAsksForTheOppositeAndWaitsForTheAnswer)
{
    auto wrapper = wrap(300, 100);
    // The getter gives const access only, while triggering a click needs a mutable button.
    auto& button = const_cast<juce::ImageButton&>(wrapper->getToggleButton());

    button.triggerClick();
    // triggerClick only posts a message, so the callback runs once the loop is dispatched.
    dispatchFor(50);
    EXPECT_EQ(toggles, std::vector<bool>{false});
    // Nobody answered: the switch still shows the keyboard going to the web app.
    EXPECT_TRUE(wrapper->isKeyboardEnabled());
    EXPECT_EQ(button.getNormalImage(), wrapper->getImage(Artwork::wideOn));

    // This is the answer to the request. It changes the state without calling the callback, as the
    // list holds just the two clicks, and the next click therefore asks for true.
    wrapper->setKeyboardEnabled(false);
    button.triggerClick();
    dispatchFor(50);
    EXPECT_EQ(toggles, (std::vector<bool>{false, true}));
}

TEST_F(EditorKeyboardGrabWrapperTest, EditorAndWrapperFollowEachOthersSize)
{
    auto wrapper = wrap(300, 100);

    // The bar's height is added to the editor's: 250 + 20 = 270. The button is centred again at
    // (400 - 180) / 2 = 110.
    wrapper->getEditor().setSize(400, 250);
    EXPECT_EQ(wrapper->getBounds(), Area(0, 0, 400, 270));
    expectBelowTheBar(*wrapper, Area(0, 20, 400, 250));
    EXPECT_EQ(wrapper->getToggleButton().getX(), 110);

    // Now the wrapper leads: the editor gets 150 - 20 = 130 in height, and the wrapper's own
    // position doesn't shift the area inside it. At 170 wide the bar falls back to narrow artwork
    // without the logo.
    wrapper->setBounds(30, 40, 170, 150);
    expectBelowTheBar(*wrapper, Area(0, 20, 170, 130));
    EXPECT_EQ(wrapper->getToggleButton().getNormalImage(), wrapper->getImage(Artwork::narrowOn));
    EXPECT_FALSE(wrapper->getLogo().getImage().isValid());
}

// Records what the editor's own limits were asked, and answers with a fixed inner size.
class RecordingConstrainer final : public juce::ComponentBoundsConstrainer
{
public:
    void checkBounds(Area& bounds, const Area& previous, const Area&, bool, bool, bool,
                     bool) override
    {
        // Stored before the size is replaced below, so the test sees what was asked and not the
        // answer.
        checked = bounds;
        previousSeen = previous;
        bounds.setSize(500, 300);
    }
    void resizeStart() override { ++starts; }
    void resizeEnd() override { ++ends; }

    // Optional, so that never having been asked differs from being asked about an empty rectangle.
    std::optional<Area> checked;
    std::optional<Area> previousSeen;
    int starts = 0;
    int ends = 0;
};

TEST_F(EditorKeyboardGrabWrapperTest, ConstrainerAppliesTheEditorsLimitsBelowTheBar)
{
    auto wrapper = wrap(300, 100);
    auto& constrainer = wrapper->getConstrainer();
    // BorderSize takes top, left, bottom and right in that order, so the bar's 20 pixels are
    // expected in the bottom value.
    EXPECT_EQ(constrainer.getAdditionalBorder(), juce::BorderSize<int>(0, 0, 20, 0));

    RecordingConstrainer limits;
    wrapper->getEditor().setConstrainer(&limits);
    EXPECT_EQ(constrainer.getWrappedConstrainer(), &limits);

    // The bar is taken off before the editor's limits are asked, 240 - 20 = 220 and 120 - 20 =
    // 100, and added back to their answer, 300 + 20 = 320. The position passes through unchanged.
    Area bounds{10, 10, 320, 240};
    constrainer.checkBounds(bounds, {10, 10, 300, 120}, {}, false, false, true, true);
    EXPECT_EQ(limits.checked, Area(10, 10, 320, 220));
    EXPECT_EQ(limits.previousSeen, Area(10, 10, 300, 100));
    EXPECT_EQ(bounds, Area(10, 10, 500, 320));

    constrainer.resizeStart();
    constrainer.resizeEnd();
    EXPECT_EQ(limits.starts, 1);
    EXPECT_EQ(limits.ends, 1);

    // Without limits of the editor's own, any size goes.
    wrapper->getEditor().setConstrainer(nullptr);
    Area free{10, 10, 77, 33};
    constrainer.checkBounds(free, {}, {}, false, false, true, true);
    EXPECT_EQ(free, Area(10, 10, 77, 33));
    // With no constrainer to pass these on to, the calls must simply return.
    constrainer.resizeStart();
    constrainer.resizeEnd();
}

TEST_F(EditorKeyboardGrabWrapperTest, ActivityDotLightsAndDimsAfterTheLastKey)
{
    auto wrapper = wrap(300, 100);
    const auto& dot = wrapper->getActivityDot();
    // Resting opacity, 0.2; activity raises it to about 0.7.
    EXPECT_FLOAT_EQ(dot.getAlpha(), 51.0f / 255.0f);
    EXPECT_EQ(dot.getImage(), wrapper->getImage(Artwork::dot));

    wrapper->showKeyboardActivity();
    EXPECT_FLOAT_EQ(dot.getAlpha(), 178.0f / 255.0f);
    // Polls in steps of 20 ms and stops as soon as the dot is dim, so the test doesn't depend on
    // the exact delay. After about two seconds it gives up and the check below fails.
    for (int waited = 0; waited < 2000 && dot.getAlpha() != 51.0f / 255.0f; waited += 20)
        dispatchFor(20);
    EXPECT_FLOAT_EQ(dot.getAlpha(), 51.0f / 255.0f);
}

// On the desktop the editor has a native window of its own, a child of the wrapper's window below
// the bar, which follows the wrapper from one native window to the next (leaving the old one
// before it goes, or the X server would end the process over a window that no longer exists).
TEST_F(EditorKeyboardGrabWrapperTest, OnTheDesktopTheEditorHasAChildWindowBelowTheBar)
{
    // Created without a native window, which the loop below adds; the content is in place by then.
    juce::DocumentWindow window("wrapper", juce::Colours::black, 0, false);
    window.setUsingNativeTitleBar(true);
    // The window takes ownership of the wrapper, and the last argument makes it resize to fit its
    // content.
    window.setContentOwned(wrap(300, 100).release(), true);
    auto& wrapper = *dynamic_cast<EditorKeyboardGrabWrapper*>(window.getContentComponent());
    const auto& area = wrapper.getPluginArea();

    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        // Made anew each round: native windows are made again when a window's style changes.
        window.addToDesktop(round == 0 ? juce::ComponentPeer::windowHasCloseButton
                                       : juce::ComponentPeer::windowHasMinimiseButton);
        ASSERT_NE(window.getPeer(), nullptr);
        ASSERT_TRUE(area.isOnDesktop());
        EXPECT_EQ(area.getParentComponent(), nullptr);
        EXPECT_EQ(area.getPosition(), juce::Point<int>(0, 20));
        // The editor has no native window itself and reports the one of the area that holds it,
        // which must differ from the outer window's.
        EXPECT_EQ(wrapper.getEditor().getPeer(), area.getPeer());
        EXPECT_NE(area.getPeer(), window.getPeer());

        // The change must travel outwards from the editor to the area and the wrapper, 140 + 20 =
        // 160, although the area is no longer a child component of the wrapper.
        wrapper.getEditor().setSize(350, 140);
        EXPECT_EQ(area.getBounds(), Area(0, 20, 350, 140));
        EXPECT_EQ(window.getContentComponent()->getBounds(), Area(0, 0, 350, 160));
    }

    // The area's window goes first, while the one it is a child of still exists.
    window.clearContentComponent();
}

TEST_F(EditorKeyboardGrabWrapperTest, DeletesItsEditorOnceDetached)
{
    // Declared before the wrapper, so it still exists whenever the editor's destructor writes to
    // it.
    Deletion deletion;
    auto wrapper = wrap(300, 100, &deletion);
    wrapper.reset();
    EXPECT_TRUE(deletion.deleted);
    EXPECT_FALSE(deletion.hadParent);
}
} // namespace
} // namespace vadezi
