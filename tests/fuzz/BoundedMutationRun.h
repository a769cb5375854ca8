#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace vadezi::fuzz
{
// The test suite's stand-in for a fuzzing engine: a reproducible run of inputs made from valid
// seeds by a few random changes each (a byte replaced, set to 0xFF or with one bit flipped, a
// byte inserted, the input cut short), every one fed to LLVMFuzzerTestOneInput. The number of
// inputs is the first program argument, `defaultIterations` without one.
inline int runBoundedMutations(int argc, char** argv, long defaultIterations,
                               std::uint32_t randomSeed,
                               const std::vector<std::vector<std::uint8_t>>& seeds)
{
    const long iterations = argc > 1 ? std::strtol(argv[1], nullptr, 10) : defaultIterations;
    std::mt19937 random(randomSeed);
    for (long i = 0; i < iterations; ++i)
    {
        auto input = seeds[std::size_t(i) % seeds.size()];
        const int mutations = 1 + int(random() % 8);
        for (int m = 0; m < mutations && !input.empty(); ++m)
        {
            const auto at = random() % input.size();
            switch (random() % 5)
            {
            case 0:
                input[at] = std::uint8_t(random());
                break;
            case 1:
                input.resize(at);
                break;
            case 2:
                input[at] = 0xFF;
                break;
            case 3:
                input[at] ^= std::uint8_t(1u << (random() % 8));
                break;
            default:
                input.insert(input.begin() + std::ptrdiff_t(at), std::uint8_t(random()));
                break;
            }
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    return 0;
}
} // namespace vadezi::fuzz
