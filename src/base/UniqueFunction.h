#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace vadezi
{
// A move-only callable without arguments: unlike std::function it can hold callables that
// own move-only state (a moved-in key, a unique_ptr), which queued calls often do.
class UniqueFunction
{
public:
    UniqueFunction() = default;

    // Never taken for a UniqueFunction itself (the check below does not read the constraint).
    template<class F>
    // NOLINTNEXTLINE(bugprone-forwarding-reference-overload)
    requires(!std::is_same_v<std::decay_t<F>, UniqueFunction>) UniqueFunction(F&& f)
        : callable(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f)))
    {
    }

    void operator()() { callable->call(); }
    explicit operator bool() const { return callable != nullptr; }

private:
    struct Concept
    {
        virtual ~Concept() = default;
        virtual void call() = 0;
    };

    template<class F>
    struct Model final : Concept
    {
        explicit Model(F&& f) : function(std::move(f)) {}
        explicit Model(const F& f) : function(f) {}
        void call() override { function(); }
        F function;
    };

    std::unique_ptr<Concept> callable;
};
} // namespace vadezi
