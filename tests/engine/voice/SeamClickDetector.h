/*
 * Measures clicks at loop seams in a rendered stereo output. measureSeams first marks a window of
 * frames around each seam at or after fromFrame. It then files the step into every frame after
 * fromFrame under either the near-seam maximum or the elsewhere maximum. Each step is the larger
 * of the two channels' steps, from largestJump, and callers compare the two maxima.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tolv::testing
{

struct SeamReport
{
    double largestJumpNearWraps = 0.0;
    double largestJumpElsewhere = 0.0;
    // Counts only the seams at or after fromFrame, so seams before it neither count nor mark
    // frames.
    std::size_t wraps = 0;
};

inline double largestJump(const std::vector<double>& left, const std::vector<double>& right, std::size_t i)
{
    // Needs i >= 1 and both channels at least i + 1 frames long.
    return std::max(std::fabs(left[i] - left[i - 1]), std::fabs(right[i] - right[i - 1]));
}

// Click detector: the largest sample-to-sample step within a window around
// every seam frame from fromFrame on, against the largest step elsewhere in
// the same output.
inline SeamReport measureSeams(const std::vector<double>& left, const std::vector<double>& right,
                               const std::vector<std::uint64_t>& seamFrames, std::uint64_t fromFrame,
                               std::uint32_t window)
{
    SeamReport report;
    std::vector<bool> nearWrap(left.size(), false);
    for (const std::uint64_t seam : seamFrames)
    {
        if (seam < fromFrame)
            continue;
        ++report.wraps;
        // The marked span is [seam - window, seam + window), clamped to zero and to the output
        // length; seam 5000 with window 2000 marks frames 3000 to 6999.
        const std::uint64_t from = seam > window ? seam - window : 0;
        for (std::uint64_t i = from; i < std::min<std::uint64_t>(seam + window, nearWrap.size()); ++i)
            nearWrap[i] = true;
    }
    // Starts one past fromFrame because largestJump reads frame i - 1.
    for (std::size_t i = fromFrame + 1; i < left.size(); ++i)
    {
        double& largest = nearWrap[i] ? report.largestJumpNearWraps : report.largestJumpElsewhere;
        largest = std::max(largest, largestJump(left, right, i));
    }
    return report;
}

} // namespace tolv::testing
