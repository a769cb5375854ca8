/*
 * Lets an inner component's limits govern an outer one that is larger by a border, by converting
 * rectangles on the way in and out. The wrapped constrainer is looked up anew in each call, and
 * the start and end of a resize are simply passed on to it.
 */
#include "editors/BorderedComponentBoundsConstrainer.h"

namespace vadezi
{
void BorderedComponentBoundsConstrainer::checkBounds(juce::Rectangle<int>& bounds,
                                                     const juce::Rectangle<int>& previous,
                                                     const juce::Rectangle<int>& limits,
                                                     bool isStretchingTop, bool isStretchingLeft,
                                                     bool isStretchingBottom,
                                                     bool isStretchingRight)
{
    auto* wrapped = getWrappedConstrainer();
    if (wrapped == nullptr)
        return;
    const auto border = getAdditionalBorder();
    // With a border of 30 at the bottom only, bounds of 400 x 330 are checked as 400 x 300; if the
    // wrapped constrainer makes that 400 x 350, the result is 400 x 380. The previous bounds are
    // shrunk as well, so that both rectangles describe the inner part.
    auto inner = border.subtractedFrom(bounds);
    wrapped->checkBounds(inner, border.subtractedFrom(previous), limits, isStretchingTop,
                         isStretchingLeft, isStretchingBottom, isStretchingRight);
    bounds = border.addedTo(inner);
}

void BorderedComponentBoundsConstrainer::resizeStart()
{
    if (auto* wrapped = getWrappedConstrainer())
        wrapped->resizeStart();
}

void BorderedComponentBoundsConstrainer::resizeEnd()
{
    if (auto* wrapped = getWrappedConstrainer())
        wrapped->resizeEnd();
}
} // namespace vadezi
