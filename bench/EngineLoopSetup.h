#pragma once

// The loop material and the per-loop chain the engine benchmarks share, so
// that their figures compare.

#include "engine/facade/Engine.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace tolv::bench
{

// Loop k on the given buffers, which it fills: a sine on the left and a
// cosine on the right at frequencies that differ from loop to loop, a region
// from 1 s on whose length differs too, a 10 ms crossfade.
inline Engine::LoopConfiguration fillLoop(std::vector<double>& left, std::vector<double>& right,
                                          std::uint32_t k, double amplitude)
{
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        left[i] = amplitude * std::sin(i * (0.01 + 0.001 * k));
        right[i] = amplitude * std::cos(i * (0.013 + 0.001 * k));
    }
    Engine::LoopConfiguration loop;
    loop.bufferLeft = left.data();
    loop.bufferRight = right.data();
    loop.bufferFrames = static_cast<std::uint32_t>(left.size());
    loop.loopStartSeconds = 1.0;
    loop.loopLengthSeconds = 2.0 + 0.25 * k;
    loop.crossfadeTimeSeconds = 0.01;
    return loop;
}

// Every stage a loop's settings reach: tape bias, pregain and bass boost,
// post high-pass and low-pass, pan (spread over the loops), volume and a
// reverb send.
inline void engageLoopChain(Engine& engine, VoiceHandle h, std::uint32_t k)
{
    engine.setTapeBias(h, 0.3);
    engine.setTapePregain(h, 1.5);
    engine.setTapeBassBoost(h, 3.0);
    engine.setPostHighpassCutoffHz(h, 40.0);
    engine.setPostLowpassCutoffHz(h, 12000.0);
    engine.setPan(h, -0.8 + 0.1 * k, 0.0);
    engine.setVolume(h, -3.0, 0.0);
    engine.setSendReverb(h, 0.3);
}

} // namespace tolv::bench
