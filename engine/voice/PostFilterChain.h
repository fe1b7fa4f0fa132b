#pragma once

#include "dsp/StereoPair.h"

#include <cstdint>

namespace tolv
{

// The voice's post high-pass and low-pass: each two identical biquad
// sections in series (4th order) per channel. At their default settings
// (10 Hz and 18 kHz, Q 1/sqrt 2) both are bypassed and pass audio bit-exactly.
class PostFilterChain
{
public:
    static constexpr double kDefaultQ = 0.7071067811865476;
    static constexpr double kHpfBypassCutoffHz = 10.0;
    static constexpr double kLpfBypassCutoffHz = 18000.0;

    struct StereoBiquad
    {
        double b0 = 1.0;
        double b1 = 0.0;
        double b2 = 0.0;
        double a1 = 0.0;
        double a2 = 0.0;
    };

    // One section's history; T is double for one channel or StereoPair for both.
    template <typename T> struct BiquadState
    {
        T x1{};
        T x2{};
        T y1{};
        T y2{};
    };
    using BiquadChannelState = BiquadState<double>;

    // Recomputes both filters for the rate and clears every state.
    void prepare(double newSampleRate);

    void setHpfCutoffHz(double hz);
    void setHpfQ(double q);
    void setLpfCutoffHz(double hz);
    void setLpfQ(double q);
    double hpfCutoffHz() const { return hpfCutoff; }
    double hpfQ() const { return hpfQuality; }
    double lpfCutoffHz() const { return lpfCutoff; }
    double lpfQ() const { return lpfQuality; }
    bool isHpfBypassed() const { return hpfBypassed; }
    bool isLpfBypassed() const { return lpfBypassed; }
    // Bypassed, or every state at zero: silence in gives silence out and
    // leaves it so.
    bool isAtRest() const;

    // [10, 18000] Hz, then at most 0.45 × the sample rate; non-finite values
    // give the given fallback.
    double clampCutoffHz(double hz, double fallbackHz) const;
    // [0.1, 10]; non-finite values give 1/sqrt 2.
    static double clampQ(double q);

    void updateHpfCoefficients();
    void updateLpfCoefficients();
    void refreshBypassFlags();
    void resetBiquads();

    template <typename T> static T processBiquadOne(const StereoBiquad& c, BiquadState<T>& s, T x)
    {
        const T y = c.b0 * x + c.b1 * s.x1 + c.b2 * s.x2 - c.a1 * s.y1 - c.a2 * s.y2;
        s.x2 = s.x1;
        s.x1 = x;
        s.y2 = s.y1;
        s.y1 = y;
        return y;
    }

    void processFrame(double& left, double& right)
    {
        if (hpfBypassed && lpfBypassed)
            return;
        processEngaged(left, right);
    }

    void processBlock(double* left, double* right, std::uint32_t count);

private:
    void processEngaged(double& left, double& right);
    template <int Sections>
    void processSections(const StereoBiquad* coefficients, BiquadState<StereoPair>* sections, double* left,
                         double* right, std::uint32_t count);

    double sampleRate = 48000.0;
    double hpfCutoff = kHpfBypassCutoffHz;
    double hpfQuality = kDefaultQ;
    double lpfCutoff = kLpfBypassCutoffHz;
    double lpfQuality = kDefaultQ;
    bool hpfBypassed = true;
    bool lpfBypassed = true;
    StereoBiquad hpf;
    StereoBiquad lpf;
    // Sections 0 and 1 of the high-pass, then of the low-pass; both channels.
    BiquadState<StereoPair> states[4];
};

} // namespace tolv
