#pragma once

#include <cstddef>

namespace tolv
{

// Double vectors of 2, 4 and 8 lanes with their 64-bit integer views (a
// cast between vector types of one size keeps the bits), and e^x and tanh
// over them. The wider ones are only used in code compiled for the
// instruction sets that have them.
template <std::size_t Bytes> struct LaneBitsOfSize;
template <> struct LaneBitsOfSize<16>
{
    using Signed = long long __attribute__((vector_size(16)));
    using Unsigned = unsigned long long __attribute__((vector_size(16)));
};
template <> struct LaneBitsOfSize<32>
{
    using Signed = long long __attribute__((vector_size(32)));
    using Unsigned = unsigned long long __attribute__((vector_size(32)));
};
template <> struct LaneBitsOfSize<64>
{
    using Signed = long long __attribute__((vector_size(64)));
    using Unsigned = unsigned long long __attribute__((vector_size(64)));
};
using Lanes2 = double __attribute__((vector_size(16)));
using Lanes4 = double __attribute__((vector_size(32)));
using Lanes8 = double __attribute__((vector_size(64)));

// 2^(j/64) for j = 0..63, each correctly rounded.
inline constexpr double kExp2Sixty4ths[64] = {
    1.0,
    1.0108892860517005,
    1.0218971486541166,
    1.0330248790212284,
    1.0442737824274138,
    1.0556451783605572,
    1.0671404006768237,
    1.0787607977571199,
    1.0905077326652577,
    1.102382583307841,
    1.1143867425958924,
    1.1265216186082418,
    1.1387886347566916,
    1.1511892299529827,
    1.1637248587775775,
    1.1763969916502812,
    1.189207115002721,
    1.202156731452703,
    1.215247359980469,
    1.22848053610687,
    1.241857812073484,
    1.255380757024691,
    1.2690509571917332,
    1.2828700160787783,
    1.2968395546510096,
    1.3109612115247644,
    1.3252366431597413,
    1.339667524053303,
    1.3542555469368927,
    1.3690024229745905,
    1.383909881963832,
    1.3989796725383112,
    1.4142135623730951,
    1.42961333839197,
    1.4451808069770467,
    1.460917794180647,
    1.4768261459394993,
    1.4929077282912648,
    1.5091644275934228,
    1.5255981507445384,
    1.5422108254079407,
    1.559004400237837,
    1.5759808451078865,
    1.593142151342267,
    1.6104903319492543,
    1.6280274218573478,
    1.645755478153965,
    1.6636765803267364,
    1.681792830507429,
    1.7001063537185235,
    1.718619298122478,
    1.7373338352737062,
    1.7562521603732995,
    1.7753764925265212,
    1.7947090750031072,
    1.8142521755003989,
    1.8340080864093424,
    1.8539791250833855,
    1.8741676341103,
    1.8945759815869656,
    1.9152065613971474,
    1.9360617934922943,
    1.9571441241754002,
    1.978456026387951,
};

// How expLanes limits its arguments to [-700, 700] (NaN counting as -700)
// and looks up 2^(j/64): generic vector code. Code compiled for a wider
// instruction set can pass single instructions for both instead.
struct GenericExpSteps
{
    template <typename V> __attribute__((always_inline)) static V clamp(V x)
    {
        const V lowest = V{} - 700.0;
        const V highest = V{} + 700.0;
#if defined(__SSE2__)
        // One instruction each where the generic form takes four; the same
        // result, NaN included (maxpd gives its second operand then).
        if constexpr (sizeof(V) == 16)
            return __builtin_ia32_minpd(__builtin_ia32_maxpd(x, lowest), highest);
#endif
        x = x > lowest ? x : lowest;
        return x < highest ? x : highest;
    }

    template <typename V, typename Bits> __attribute__((always_inline)) static V lookUp(Bits j)
    {
        V entries;
        for (std::size_t lane = 0; lane < sizeof(V) / sizeof(double); ++lane)
            entries[lane] = kExp2Sixty4ths[j[lane]];
        return entries;
    }
};

// e^x for every lane at once, within a few ulp of std::exp for |x| <= 700
// (arguments beyond are clamped there, and NaN counts as -700). Range
// reduction x = (64 m + j) ln 2 / 64 + r with |r| <= ln 2 / 128, so that
// e^x = 2^m × 2^(j/64) × e^r: a table entry, a degree-5 polynomial and 2^m
// put straight into the exponent bits. No branches, so a run of calls
// overlaps in the pipeline. Each lane does the same operations in the same
// order whatever the width, so every width gives the same bits.
template <typename V, typename Steps = GenericExpSteps> __attribute__((always_inline)) inline V expLanes(V x)
{
    using Bits = typename LaneBitsOfSize<sizeof(V)>::Signed;
    using UnsignedBits = typename LaneBitsOfSize<sizeof(V)>::Unsigned;
    constexpr double kStepsPerUnit = 92.33248261689366; // 64 / ln 2
    constexpr double kStepHigh = 0.01083042469326756;   // ln 2 / 64 to 32 bits
    constexpr double kStepLow = 2.9815858269852933e-12; // the rest
    // Adding 1.5 × 2^52 rounds to an integer held in the low mantissa bits.
    constexpr double kShifter = 6755399441055744.0;

    x = Steps::clamp(x);
    const V shifted = x * kStepsPerUnit + kShifter;
    const V steps = shifted - kShifter;
    const V r = (x - steps * kStepHigh) - steps * kStepLow;

    // The integer step count sits in the low bits of 'shifted'.
    const Bits stepCount = (Bits)shifted - (Bits)(V{} + kShifter);
    // 2^m with m = floor(stepCount / 64): the count is biased by 1023 × 64
    // (the exponent bias in steps) to make it positive, so a logical shift
    // gives m + 1023; SSE2 has no 64-bit arithmetic shift.
    const UnsignedBits biasedCount = (UnsignedBits)(stepCount + 1023 * 64);
    const UnsignedBits scaleBits = (biasedCount >> 6) << 52;
    const V fraction = Steps::template lookUp<V>(stepCount & 63);

    const V r2 = r * r;
    const V p = (1.0 + r) + r2 * ((1.0 / 2.0 + r * (1.0 / 6.0)) + r2 * (1.0 / 24.0 + r * (1.0 / 120.0)));
    return (fraction * p) * (V)scaleBits;
}

// tanh as 1 - 2 / (e^(2x) + 1): the library's (built on expm1) costs several
// times as much. The absolute error stays within a few 1e-16; the rails are
// reached exactly.
template <typename V, typename Steps = GenericExpSteps> __attribute__((always_inline)) inline V tanhLanes(V x)
{
    return 1.0 - 2.0 / (expLanes<V, Steps>(2.0 * x) + 1.0);
}

} // namespace tolv
