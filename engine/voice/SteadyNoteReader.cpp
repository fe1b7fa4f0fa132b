#include "engine/voice/SteadyNoteReader.h"

#include "dsp/LaneMath.h"
#include "engine/tape/SubHead.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tolv
{

namespace
{

#if defined(TOLV_WIDE_LANES)
using FrameIndices = int __attribute__((vector_size(16)));

// How far ahead of a read its cache lines are asked for, in frames at rate 1.
constexpr double kPrefetchDistanceFrames = 64.0;

template <typename V> __attribute__((always_inline)) inline V loadLanes(const double* from)
{
    V lanes;
    std::memcpy(&lanes, from, sizeof lanes);
    return lanes;
}

template <typename V> __attribute__((always_inline)) inline void addLanes(double* to, V lanes)
{
    const V sum = loadLanes<V>(to) + lanes;
    std::memcpy(to, &sum, sizeof sum);
}

// The left taps from 'left' in the low half, the right ones in the high half.
__attribute__((always_inline)) inline Lanes8 stereoRow(const double* left, const double* right)
{
    return __builtin_shufflevector(loadLanes<Lanes4>(left), loadLanes<Lanes4>(right), 0, 1, 2, 3, 4, 5, 6, 7);
}

// The four taps of four reads, one read a row, turned into one vector per
// tap with a read a lane. Eight lanes hold the left taps in their low half
// and the right ones in their high half, each half turned the same way.
template <typename V> struct TapColumns
{
    V before, at, after, afterNext;
};

template <typename V> __attribute__((always_inline)) inline TapColumns<V> columnsOf(V a, V b, V c, V d)
{
    if constexpr (sizeof(V) == 32)
    {
        const V ab02 = __builtin_shufflevector(a, b, 0, 4, 2, 6);
        const V ab13 = __builtin_shufflevector(a, b, 1, 5, 3, 7);
        const V cd02 = __builtin_shufflevector(c, d, 0, 4, 2, 6);
        const V cd13 = __builtin_shufflevector(c, d, 1, 5, 3, 7);
        return {
            __builtin_shufflevector(ab02, cd02, 0, 1, 4, 5), __builtin_shufflevector(ab13, cd13, 0, 1, 4, 5),
            __builtin_shufflevector(ab02, cd02, 2, 3, 6, 7), __builtin_shufflevector(ab13, cd13, 2, 3, 6, 7)};
    }
    else
    {
        const V ab02 = __builtin_shufflevector(a, b, 0, 8, 2, 10, 4, 12, 6, 14);
        const V ab13 = __builtin_shufflevector(a, b, 1, 9, 3, 11, 5, 13, 7, 15);
        const V cd02 = __builtin_shufflevector(c, d, 0, 8, 2, 10, 4, 12, 6, 14);
        const V cd13 = __builtin_shufflevector(c, d, 1, 9, 3, 11, 5, 13, 7, 15);
        return {__builtin_shufflevector(ab02, cd02, 0, 1, 8, 9, 4, 5, 12, 13),
                __builtin_shufflevector(ab13, cd13, 0, 1, 8, 9, 4, 5, 12, 13),
                __builtin_shufflevector(ab02, cd02, 2, 3, 10, 11, 6, 7, 14, 15),
                __builtin_shufflevector(ab13, cd13, 2, 3, 10, 11, 6, 7, 14, 15)};
    }
}

template <typename V>
__attribute__((always_inline)) inline V readLanes(const TapColumns<V>& taps, V t, double level)
{
    return SubHead::HermiteCurveOf<V>(taps.before, taps.at, taps.after, taps.afterNext).atUnit(t) * level;
}

// Four lanes read one channel at a time; eight read both at once.
template <typename V>
__attribute__((always_inline)) inline SteadyNoteReader::Progress
addGroupsWith(const LoopBufferState& buffer, double phase, double rate, double level, double* left,
              double* right, std::uint32_t count)
{
    // floor(p) >= 1 and floor(p) + 2 < frames: the four taps need no wrap;
    // and every index fits an int.
    const double lowestPhase = 1.0;
    const double phaseLimit = std::min(static_cast<double>(buffer.bufferFrames) - 2.0, 2147483647.0);
    const double loopStart = buffer.loopStartFrame;
    const double loopEnd = buffer.loopEndFrame;
    const bool forward = rate >= 0.0;
    // A held note streams through the buffer, one of many at once: ask for
    // the lines it reads this far ahead, so that they are in cache when it
    // gets there (in this run or, for the run's last groups, the next).
    const std::int64_t lastFrame = buffer.bufferFrames > 0 ? buffer.bufferFrames - 1 : 0;
    const double aheadFrames = rate * kPrefetchDistanceFrames;
    const std::int64_t prefetchFrames =
        std::fabs(aheadFrames) < 1e6 ? static_cast<std::int64_t>(aheadFrames) : 0;
    double p = phase;
    std::uint32_t k = 0;
    for (; k + 4 <= count; k += 4)
    {
        // One add after another, as frame by frame.
        const double p1 = p + rate;
        const double p2 = p1 + rate;
        const double p3 = p2 + rate;
        const double next = p3 + rate;
        const bool crossing = forward ? next >= loopEnd : next < loopStart;
        const double lowest = forward ? p : p3;
        const double highest = forward ? p3 : p;
        if (crossing || !(lowest >= lowestPhase) || !(highest < phaseLimit))
            break;
        const Lanes4 positions{p, p1, p2, p3};
        const FrameIndices whole = __builtin_convertvector(positions, FrameIndices);
        const Lanes4 t = positions - __builtin_convertvector(whole, Lanes4);
        // Lanes 1 and 3 lie at most eight frames apart at the fastest rate:
        // every cache line on the way is asked for.
        for (const int lane : {1, 3})
        {
            const std::int64_t ahead = std::clamp<std::int64_t>(whole[lane] + prefetchFrames, 0, lastFrame);
            __builtin_prefetch(buffer.left + ahead);
            __builtin_prefetch(buffer.right + ahead);
        }
        // Each read's taps start a frame before its whole part.
        const FrameIndices first = whole - 1;
        const double* l = buffer.left;
        const double* r = buffer.right;
        if constexpr (sizeof(V) == 32)
        {
            const V sumLeft = readLanes(columnsOf(loadLanes<V>(l + first[0]), loadLanes<V>(l + first[1]),
                                                  loadLanes<V>(l + first[2]), loadLanes<V>(l + first[3])),
                                        t, level);
            const V sumRight = readLanes(columnsOf(loadLanes<V>(r + first[0]), loadLanes<V>(r + first[1]),
                                                   loadLanes<V>(r + first[2]), loadLanes<V>(r + first[3])),
                                         t, level);
            addLanes(left + k, sumLeft);
            addLanes(right + k, sumRight);
        }
        else
        {
            const V both = readLanes(
                columnsOf(stereoRow(l + first[0], r + first[0]), stereoRow(l + first[1], r + first[1]),
                          stereoRow(l + first[2], r + first[2]), stereoRow(l + first[3], r + first[3])),
                __builtin_shufflevector(t, t, 0, 1, 2, 3, 0, 1, 2, 3), level);
            addLanes(left + k, __builtin_shufflevector(both, both, 0, 1, 2, 3));
            addLanes(right + k, __builtin_shufflevector(both, both, 4, 5, 6, 7));
        }
        p = next;
    }
    return {k, p};
}

__attribute__((target("avx2"))) SteadyNoteReader::Progress addGroupsFour(const LoopBufferState& buffer,
                                                                         double phase, double rate,
                                                                         double level, double* left,
                                                                         double* right, std::uint32_t count)
{
    return addGroupsWith<Lanes4>(buffer, phase, rate, level, left, right, count);
}

__attribute__((target("avx512f"))) SteadyNoteReader::Progress
addGroupsEight(const LoopBufferState& buffer, double phase, double rate, double level, double* left,
               double* right, std::uint32_t count)
{
    return addGroupsWith<Lanes8>(buffer, phase, rate, level, left, right, count);
}
#endif

} // namespace

SteadyNoteReader::SteadyNoteReader()
{
    setLaneWidth(widestLaneWidth());
}

void SteadyNoteReader::setLaneWidth(LaneWidth requested)
{
    width = canRunLaneWidth(requested) ? requested : widestLaneWidth();
    groups = nullptr;
#if defined(TOLV_WIDE_LANES)
    if (width == LaneWidth::Four)
        groups = &addGroupsFour;
    if (width == LaneWidth::Eight)
        groups = &addGroupsEight;
#endif
}

} // namespace tolv
