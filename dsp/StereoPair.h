#pragma once

namespace tolv
{

// Left and right as one two-lane value, so that per-channel filters with
// shared coefficients run both channels in one instruction. Each lane does
// exactly the arithmetic the scalar code would.
using StereoPair = double __attribute__((vector_size(16)));

inline StereoPair makeStereoPair(double left, double right)
{
    return StereoPair{left, right};
}

// e^x for both lanes at once, within a few ulp of std::exp for |x| <= 700
// (arguments beyond are clamped there, and NaN counts as -700). Range reduction
// x = k ln 2 + r with |r| <= ln 2 / 2, the degree-13 Taylor polynomial of e^r,
// and 2^k put straight into the exponent bits: no branches and no table, so
// a run of calls overlaps in the pipeline.
inline StereoPair expStereoPair(StereoPair x)
{
    using Bits = long long __attribute__((vector_size(16)));
    constexpr double kLog2e = 1.4426950408889634;
    constexpr double kLn2High = 0.6931471803691238;    // ln 2 to 32 bits
    constexpr double kLn2Low = 1.9082149292705877e-10; // the rest
    // Adding 1.5 × 2^52 rounds to an integer held in the low mantissa bits.
    constexpr double kShifter = 6755399441055744.0;

    const StereoPair lowest = StereoPair{} - 700.0;
    const StereoPair highest = StereoPair{} + 700.0;
#if defined(__SSE2__)
    // One instruction each where the generic form takes four.
    x = __builtin_ia32_minpd(__builtin_ia32_maxpd(x, lowest), highest);
#else
    x = x > lowest ? x : lowest;
    x = x < highest ? x : highest;
#endif
    const StereoPair shifted = x * kLog2e + kShifter;
    const StereoPair k = shifted - kShifter;
    const StereoPair r = (x - k * kLn2High) - k * kLn2Low;

    // Estrin's scheme: short dependency chains, so that neighbouring calls
    // overlap.
    const StereoPair r2 = r * r;
    const StereoPair r4 = r2 * r2;
    const StereoPair r8 = r4 * r4;
    const StereoPair q0 = 1.0 + r;
    const StereoPair q1 = 1.0 / 2.0 + r * (1.0 / 6.0);
    const StereoPair q2 = 1.0 / 24.0 + r * (1.0 / 120.0);
    const StereoPair q3 = 1.0 / 720.0 + r * (1.0 / 5040.0);
    const StereoPair q4 = 1.0 / 40320.0 + r * (1.0 / 362880.0);
    const StereoPair q5 = 1.0 / 3628800.0 + r * (1.0 / 39916800.0);
    const StereoPair q6 = 1.0 / 479001600.0 + r * (1.0 / 6227020800.0);
    const StereoPair low = (q0 + q1 * r2) + (q2 + q3 * r2) * r4;
    const StereoPair high = (q4 + q5 * r2) + q6 * r4;
    const StereoPair p = low + high * r8;

    // The integer k sits in the low bits of 'shifted'; move it to the
    // exponent. A cast between vector types of one size keeps the bits.
    const Bits kInteger = (Bits)shifted - (Bits)(StereoPair{} + kShifter);
    const Bits scaleBits = (kInteger + 1023) << 52;
    return p * (StereoPair)scaleBits;
}

} // namespace tolv
