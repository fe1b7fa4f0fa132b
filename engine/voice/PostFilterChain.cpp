/*
 * A stereo post filter built from two identical high-pass biquad sections and two identical
 * low-pass ones. Each pair is skipped while its cutoff and Q sit at their bypass values. The
 * setters clamp the value, recompute that filter's coefficients once a sample rate is known, and
 * refresh the bypass flags; prepare does all of that for a new rate and clears the history.
 * processBlock picks the sections that run and passes them to processSections, which carries their
 * history in locals across the block.
 */
#include "engine/voice/PostFilterChain.h"

#include <algorithm>
#include <cmath>

namespace tolv
{

namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr double kMinCutoffHz = 10.0;
constexpr double kMaxCutoffHz = 18000.0;
constexpr double kMaxCutoffFractionOfRate = 0.45;
constexpr double kMinQ = 0.1;
constexpr double kMaxQ = 10.0;
constexpr double kBypassTolerance = 1e-9;

enum class Shape
{
    HighPass,
    LowPass
};

PostFilterChain::StereoBiquad cookbook(Shape shape, double cutoffHz, double q, double sampleRate)
{
    // w is the cutoff as an angle per sample and alpha = sin(w) / 2Q sets the resonance. Every
    // coefficient is divided by a0, so the recursion assumes a leading coefficient of 1.
    const double w = 2.0 * kPi * cutoffHz / sampleRate;
    const double cosW = std::cos(w);
    const double alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    PostFilterChain::StereoBiquad c;
    if (shape == Shape::HighPass)
    {
        c.b0 = (1.0 + cosW) / 2.0 / a0;
        c.b1 = -(1.0 + cosW) / a0;
    }
    else
    {
        c.b0 = (1.0 - cosW) / 2.0 / a0;
        c.b1 = (1.0 - cosW) / a0;
    }
    // Both shapes have b2 equal to b0, and a1 and a2 are the same for both.
    c.b2 = c.b0;
    c.a1 = -2.0 * cosW / a0;
    c.a2 = (1.0 - alpha) / a0;
    return c;
}

bool near(double a, double b)
{
    return std::fabs(a - b) <= kBypassTolerance;
}
} // namespace

bool PostFilterChain::isAtRest() const
{
    // With both filters bypassed the stored history is never used, so the chain counts as at rest
    // whatever it holds.
    if (hpfBypassed && lpfBypassed)
        return true;
    for (const BiquadState<StereoPair>& state : states)
        for (const StereoPair& value : {state.x1, state.x2, state.y1, state.y2})
            if (value[0] != 0.0 || value[1] != 0.0)
                return false;
    return true;
}

void PostFilterChain::prepare(double newSampleRate)
{
    sampleRate = newSampleRate;
    // Cutoffs are clamped again because the limit of 0.45 times the rate depends on the new rate:
    // at 44100 Hz the 18000 Hz ceiling applies, but at 32000 Hz the limit is 14400 Hz.
    hpfCutoff = clampCutoffHz(hpfCutoff, kHpfBypassCutoffHz);
    lpfCutoff = clampCutoffHz(lpfCutoff, kLpfBypassCutoffHz);
    updateHpfCoefficients();
    updateLpfCoefficients();
    refreshBypassFlags();
    // History from the old rate is cleared after the bypass refresh, whether or not the flags
    // changed.
    resetBiquads();
}

double PostFilterChain::clampCutoffHz(double hz, double fallbackHz) const
{
    const double limit = sampleRate > 0.0 ? kMaxCutoffFractionOfRate * sampleRate : kMaxCutoffHz;
    // A non-finite cutoff falls back to the given bypass value. A finite one is held to [10,
    // 18000] Hz, then to the rate limit, or to 18000 Hz when no rate is set.
    const double value = std::isfinite(hz) ? std::min(std::max(hz, kMinCutoffHz), kMaxCutoffHz) : fallbackHz;
    return std::min(value, limit);
}

double PostFilterChain::clampQ(double q)
{
    // A non-finite Q falls back to the default; any other value is held to [0.1, 10].
    if (!std::isfinite(q))
        return kDefaultQ;
    return std::min(std::max(q, kMinQ), kMaxQ);
}

void PostFilterChain::setHpfCutoffHz(double hz)
{
    hpfCutoff = clampCutoffHz(hz, kHpfBypassCutoffHz);
    updateHpfCoefficients();
    refreshBypassFlags();
}

void PostFilterChain::setHpfQ(double q)
{
    hpfQuality = clampQ(q);
    updateHpfCoefficients();
    refreshBypassFlags();
}

void PostFilterChain::setLpfCutoffHz(double hz)
{
    lpfCutoff = clampCutoffHz(hz, kLpfBypassCutoffHz);
    updateLpfCoefficients();
    refreshBypassFlags();
}

void PostFilterChain::setLpfQ(double q)
{
    lpfQuality = clampQ(q);
    updateLpfCoefficients();
    refreshBypassFlags();
}

void PostFilterChain::updateHpfCoefficients()
{
    // With no sample rate yet the old coefficients stay; prepare computes new ones once a rate
    // arrives.
    if (sampleRate > 0.0)
        hpf = cookbook(Shape::HighPass, hpfCutoff, hpfQuality, sampleRate);
}

void PostFilterChain::updateLpfCoefficients()
{
    if (sampleRate > 0.0)
        lpf = cookbook(Shape::LowPass, lpfCutoff, lpfQuality, sampleRate);
}

void PostFilterChain::refreshBypassFlags()
{
    // Bypass compares the stored, clamped values with a 1e-9 tolerance: both cutoff and Q must sit
    // at their bypass values.
    const bool newHpf = near(hpfCutoff, kHpfBypassCutoffHz) && near(hpfQuality, kDefaultQ);
    const bool newLpf = near(lpfCutoff, kLpfBypassCutoffHz) && near(lpfQuality, kDefaultQ);
    // A filter coming in or out starts from rest rather than from stale state.
    if (newHpf != hpfBypassed || newLpf != lpfBypassed)
        resetBiquads();
    hpfBypassed = newHpf;
    lpfBypassed = newLpf;
}

void PostFilterChain::resetBiquads()
{
    for (auto& section : states)
        section = BiquadState<StereoPair>{};
}

void PostFilterChain::processEngaged(double& left, double& right)
{
    StereoPair frame = makeStereoPair(left, right);
    if (!hpfBypassed)
        frame = processBiquadOne(hpf, states[1], processBiquadOne(hpf, states[0], frame));
    if (!lpfBypassed)
        frame = processBiquadOne(lpf, states[3], processBiquadOne(lpf, states[2], frame));
    left = frame[0];
    right = frame[1];
}

void PostFilterChain::processBlock(double* left, double* right, std::uint32_t count)
{
    if (hpfBypassed && lpfBypassed)
        return;
    if (hpfBypassed)
    {
        // Only the low-pass pair runs, on states 2 and 3, so processSections treats state 2 as its
        // first section.
        const StereoBiquad coefficients[2] = {lpf, lpf};
        processSections<2>(coefficients, states + 2, left, right, count);
    }
    else if (lpfBypassed)
    {
        const StereoBiquad coefficients[2] = {hpf, hpf};
        processSections<2>(coefficients, states, left, right, count);
    }
    else
    {
        const StereoBiquad coefficients[4] = {hpf, hpf, lpf, lpf};
        processSections<4>(coefficients, states, left, right, count);
    }
}

// Sections in series over a block. A section's input history is the output
// history of the section before it: both run on every frame and every
// bypass change clears them all, so only the first section's input history
// and each section's output history need carrying, in locals.
template <int Sections>
void PostFilterChain::processSections(const StereoBiquad* c, BiquadState<StereoPair>* sections, double* left,
                                      double* right, std::uint32_t count)
{
    StereoPair x1 = sections[0].x1;
    StereoPair x2 = sections[0].x2;
    StereoPair y1[Sections];
    StereoPair y2[Sections];
    for (int k = 0; k < Sections; ++k)
    {
        y1[k] = sections[k].y1;
        y2[k] = sections[k].y2;
    }
    for (std::uint32_t i = 0; i < count; ++i)
    {
        StereoPair x = makeStereoPair(left[i], right[i]);
        // in1 and in2 start as the chain's input history, then become each later section's input
        // history, which is the previous section's output history before this frame's update.
        StereoPair in1 = x1;
        StereoPair in2 = x2;
        x1 = x;
        x2 = in1;
        for (int k = 0; k < Sections; ++k)
        {
            const StereoPair y =
                c[k].b0 * x + c[k].b1 * in1 + c[k].b2 * in2 - c[k].a1 * y1[k] - c[k].a2 * y2[k];
            in1 = y1[k];
            in2 = y2[k];
            y2[k] = y1[k];
            y1[k] = y;
            x = y;
        }
        left[i] = x[0];
        right[i] = x[1];
    }
    sections[0].x1 = x1;
    sections[0].x2 = x2;
    for (int k = 0; k < Sections; ++k)
    {
        // Rebuilds each later section's input history from the previous section's output history,
        // which holds because the sections always run together; processEngaged reads these x1 and
        // x2 values.
        if (k > 0)
        {
            sections[k].x1 = sections[k - 1].y1;
            sections[k].x2 = sections[k - 1].y2;
        }
        sections[k].y1 = y1[k];
        sections[k].y2 = y2[k];
    }
}

} // namespace tolv
