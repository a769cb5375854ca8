#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace vadezi
{
// Applies another constrainer's limits to the inner part of a component that adds a border of
// its own around it (a frame, a title bar, a tool bar): the border is taken off before the
// wrapped constrainer sees the bounds and put back afterwards. Without a wrapped constrainer
// the bounds are left as they are.
class BorderedComponentBoundsConstrainer : public juce::ComponentBoundsConstrainer
{
public:
    ~BorderedComponentBoundsConstrainer() override = default;

    // The inner component's own constrainer, or none.
    virtual juce::ComponentBoundsConstrainer* getWrappedConstrainer() const = 0;
    // What lies around the inner component.
    virtual juce::BorderSize<int> getAdditionalBorder() const = 0;

    void checkBounds(juce::Rectangle<int>& bounds, const juce::Rectangle<int>& previous,
                     const juce::Rectangle<int>& limits, bool isStretchingTop,
                     bool isStretchingLeft, bool isStretchingBottom,
                     bool isStretchingRight) override;
    void resizeStart() override;
    void resizeEnd() override;
};
} // namespace vadezi
