#pragma once

namespace tolv::test
{

// The pitch of a signal from its rising zero crossings in [from, to); 0 when
// fewer than two cross.
inline double risingZeroCrossingFrequencyHz(const float* x, int from, int to, double sampleRate)
{
    int first = -1;
    int last = -1;
    int cycles = 0;
    for (int i = from + 1; i < to; ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
        {
            if (first < 0)
                first = i;
            else
                ++cycles;
            last = i;
        }
    return cycles > 0 ? cycles * sampleRate / (last - first) : 0.0;
}

} // namespace tolv::test
