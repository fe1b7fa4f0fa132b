#pragma once

#include "dsp/StereoPair.h"
#include "engine/core/ParameterRanges.h"

namespace tolv
{

// Stereo one-pole low-pass applied to the old tape content on every overdub
// pass, so kept material dulls a little more each generation. A cutoff that
// isRecordKeepFilterBypassed() accepts turns it off.
class BufferKeepFilter
{
public:
    void prepare(double sampleRate);
    void reset()
    {
        state = StereoPair{};
        primedLeft = false;
        primedRight = false;
    }
    void setCutoff(double cutoffHz);
    static bool isBypassed(double cutoffHz);
    // The first sample after a reset primes the state and passes unchanged.
    double processOne(int channel, double input)
    {
        bool& primed = channel == 0 ? primedLeft : primedRight;
        if (!primed)
        {
            primed = true;
            state[channel] = input;
            return input;
        }
        state[channel] += coefficient * (input - state[channel]);
        return state[channel];
    }
    // Both channels in one step; each lane does what processOne does.
    StereoPair process(StereoPair input)
    {
        if (!isPrimed())
            return makeStereoPair(processOne(0, input[0]), processOne(1, input[1]));
        return processPrimed(input);
    }
    bool isPrimed() const { return primedLeft && primedRight; }
    // process() once both channels are primed.
    StereoPair processPrimed(StereoPair input)
    {
        state += coefficient * (input - state);
        return state;
    }
    void processSample(double left, double right, double cutoffHz, double& outLeft, double& outRight);
    // Makes the filter transparent and primes it with these samples.
    void bypassWith(StereoPair input)
    {
        state = input;
        primedLeft = true;
        primedRight = true;
        cutoffHz = kRecordKeepFilterBypassSentinelHz;
        coefficient = 1.0;
    }

    double cutoff() const { return cutoffHz; }
    double coefficientValue() const { return coefficient; }

private:
    // Left in lane 0, right in lane 1.
    StereoPair state{};
    bool primedLeft = false;
    bool primedRight = false;
    double sampleRate = 48000.0;
    double cutoffHz = 0.0;
    double coefficient = 1.0;
};

} // namespace tolv
