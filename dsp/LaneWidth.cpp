/*
 * Reports which vector widths this build and the running CPU support: two lanes always, and four
 * or eight only when wide lanes are compiled in and the CPU reports AVX2 or AVX-512F.
 */
#include "dsp/LaneWidth.h"

namespace tolv
{

bool canRunLaneWidth(LaneWidth width)
{
    if (width == LaneWidth::Two)
        return true;
#if defined(TOLV_WIDE_LANES)
    __builtin_cpu_init();
    return width == LaneWidth::Four ? __builtin_cpu_supports("avx2") != 0
                                    : __builtin_cpu_supports("avx512f") != 0;
#else
    return false;
#endif
}

LaneWidth widestLaneWidth()
{
    if (canRunLaneWidth(LaneWidth::Eight))
        return LaneWidth::Eight;
    return canRunLaneWidth(LaneWidth::Four) ? LaneWidth::Four : LaneWidth::Two;
}

} // namespace tolv
