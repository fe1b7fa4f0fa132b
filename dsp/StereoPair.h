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

} // namespace tolv
