#pragma once

// The loop buffer and input block the transport and voice benchmarks share,
// so that their figures compare.

#include <cmath>
#include <cstdint>
#include <vector>

namespace tolv::bench
{

inline constexpr double kMaterialSampleRate = 48000.0;
inline constexpr std::uint32_t kMaterialBufferFrames = 10 * 48000;
inline constexpr std::uint32_t kMaterialBlockFrames = 256;

struct LoopMaterial
{
    LoopMaterial()
        : left(kMaterialBufferFrames), right(kMaterialBufferFrames), input(kMaterialBlockFrames),
          outLeft(kMaterialBlockFrames), outRight(kMaterialBlockFrames)
    {
        for (std::uint32_t i = 0; i < kMaterialBufferFrames; ++i)
        {
            left[i] = 0.5 * std::sin(i * 0.01);
            right[i] = 0.5 * std::cos(i * 0.013);
        }
        for (std::uint32_t i = 0; i < kMaterialBlockFrames; ++i)
            input[i] = 0.25 * std::sin(i * 0.05);
    }
    std::vector<double> left, right, input, outLeft, outRight;
};

} // namespace tolv::bench
