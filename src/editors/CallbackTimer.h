#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace vadezi
{
// A message-thread timer that runs one callable on every tick. Destroying it stops it.
class CallbackTimer final : public juce::Timer
{
public:
    explicit CallbackTimer(std::function<void()> onTick) : callback(std::move(onTick)) {}
    ~CallbackTimer() override { stopTimer(); }

    void timerCallback() override { callback(); }

private:
    std::function<void()> callback;
};
} // namespace vadezi
