// An LV2 effect whose descriptor looks sound but whose instantiate dies of a segmentation fault.
#include <lv2/core/lv2.h>

#include <cstdint>

namespace
{
// Read through volatile, so the compiler can't see the null and swap the store for a trap
// (SIGILL). A real fault, unlike raise(SIGSEGV), still kills a host that blocks the signal.
int* volatile nowhere = nullptr;

LV2_Handle instantiate(const LV2_Descriptor*, double, const char*, const LV2_Feature* const*)
{
    *static_cast<volatile int*>(nowhere) = 1;
    return nullptr;
}

// Never reached, but a host may refuse a descriptor that lacks them before it instantiates.
void connectPort(LV2_Handle, std::uint32_t, void*) {}
void run(LV2_Handle, std::uint32_t) {}
void cleanup(LV2_Handle) {}

const LV2_Descriptor descriptor = {
    "urn:nimbrel:test:crash", &instantiate, &connectPort, nullptr, &run, nullptr, &cleanup, nullptr,
};
} // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index)
{
    return index == 0 ? &descriptor : nullptr;
}
