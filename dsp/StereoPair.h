#pragma once

#include "dsp/LaneMath.h"

namespace tolv
{

// Left and right as one two-lane value, so that per-channel filters with
// shared coefficients run both channels in one instruction. Each lane does
// exactly the arithmetic the scalar code would.
using StereoPair = Lanes2;

inline StereoPair makeStereoPair(double left, double right)
{
    return StereoPair{left, right};
}

// e^x for both lanes at once; see expLanes.
inline StereoPair expStereoPair(StereoPair x)
{
    return expLanes(x);
}

} // namespace tolv
