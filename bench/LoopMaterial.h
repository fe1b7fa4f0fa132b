#pragma once

// The loop buffer and input block the transport and voice benchmarks share,
// so that their figures compare.

#include "engine/tape/SubHead.h"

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

// The floor a head's read is measured against: one block of plain 4-point
// Hermite reads of both channels, the phase stepping by rate and wrapping
// around the buffer (a non-negative rate).
inline void readPlainStereoHermiteBlock(LoopMaterial& m, double& phase, double rate)
{
    for (std::uint32_t i = 0; i < kMaterialBlockFrames; ++i)
    {
        const auto base = static_cast<std::uint32_t>(phase);
        const double t = phase - base;
        const std::uint32_t a = base == 0 ? kMaterialBufferFrames - 1 : base - 1;
        const std::uint32_t c = base + 1 < kMaterialBufferFrames ? base + 1 : 0;
        const std::uint32_t d = c + 1 < kMaterialBufferFrames ? c + 1 : 0;
        m.outLeft[i] = tolv::SubHead::hermite4Point3rdOrder(m.left[a], m.left[base], m.left[c], m.left[d], t);
        m.outRight[i] =
            tolv::SubHead::hermite4Point3rdOrder(m.right[a], m.right[base], m.right[c], m.right[d], t);
        phase += rate;
        if (phase >= kMaterialBufferFrames)
            phase -= kMaterialBufferFrames;
    }
}

} // namespace tolv::bench
