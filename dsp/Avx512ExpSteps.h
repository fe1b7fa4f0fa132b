#pragma once

#include "dsp/LaneMath.h"
#include "dsp/LaneWidth.h"

#if defined(TOLV_WIDE_LANES) && !defined(__clang__)
// Declares the AVX-512 builtins.
#include <immintrin.h>
#endif

namespace tolv
{

#if defined(TOLV_WIDE_LANES) && !defined(__clang__)
// expLanes of eight lanes in code compiled for AVX-512: the clamp in one
// instruction each way (maxpd and minpd give the generic form's results,
// NaN included) and one gather instead of eight loads and inserts. Builtins,
// not intrinsics, so that they can sit in always-inlined generic code that
// ends up in an AVX-512 function; used anywhere else they fail to compile.
struct Avx512ExpSteps
{
    template <typename V> __attribute__((always_inline)) static V clamp(V x)
    {
        const V lowest = V{} - 700.0;
        const V highest = V{} + 700.0;
        constexpr int kCurrentRounding = 4;
        return __builtin_ia32_minpd512_mask(
            __builtin_ia32_maxpd512_mask(x, lowest, V{}, 0xff, kCurrentRounding), highest, V{}, 0xff,
            kCurrentRounding);
    }

    template <typename V, typename Bits> __attribute__((always_inline)) static V lookUp(Bits j)
    {
        return __builtin_ia32_gatherdiv8df(V{}, kExp2Sixty4ths, j, 0xff, sizeof(double));
    }
};
#else
// Clang checks builtins against the function they are written in, not the
// one they end up in: generic code there.
using Avx512ExpSteps = GenericExpSteps;
#endif

} // namespace tolv
