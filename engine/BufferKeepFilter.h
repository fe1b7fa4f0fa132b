#pragma once

namespace tolv
{

// Stereo one-pole low-pass applied to the old tape content on every overdub
// pass, so kept material dulls a little more each generation. A cutoff that
// isRecordKeepFilterBypassed() accepts turns it off.
class BufferKeepFilter
{
public:
    void prepare(double sampleRate);
    void reset();
    void setCutoff(double cutoffHz);
    static bool isBypassed(double cutoffHz);
    // The first sample after a reset primes the state and passes unchanged.
    double processOne(int channel, double input)
    {
        double& state = channel == 0 ? stateLeft : stateRight;
        bool& primed = channel == 0 ? primedLeft : primedRight;
        if (!primed)
        {
            primed = true;
            state = input;
            return input;
        }
        state += coefficient * (input - state);
        return state;
    }
    void processSample(double left, double right, double cutoffHz, double& outLeft, double& outRight);
    // Makes the filter transparent and primes it with these samples.
    void bypassWith(double left, double right);

    double cutoff() const { return cutoffHz; }
    double coefficientValue() const { return coefficient; }

private:
    double stateLeft = 0.0;
    bool primedLeft = false;
    double stateRight = 0.0;
    bool primedRight = false;
    double sampleRate = 48000.0;
    double cutoffHz = 0.0;
    double coefficient = 1.0;
};

} // namespace tolv
