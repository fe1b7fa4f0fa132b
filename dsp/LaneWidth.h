#pragma once

// Code for 4 and 8 lanes is compiled for AVX2 and AVX-512 with the target
// attribute and chosen at run time, so that the build still runs on any
// x86-64. Elsewhere only 2 lanes exist.
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define TOLV_WIDE_LANES 1
#endif

namespace tolv
{

// How many doubles a stage's vector code takes at once.
enum class LaneWidth
{
    Two,
    Four,
    Eight,
};

// Whether this build and this CPU run code of that width.
bool canRunLaneWidth(LaneWidth width);

// The widest width this CPU runs.
LaneWidth widestLaneWidth();

} // namespace tolv
