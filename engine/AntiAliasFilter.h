#pragma once

namespace tolv
{

// Stereo 2-pole Butterworth low-pass that band-limits the recording input
// before it is resampled onto a head moving faster than one frame per frame.
// Unity gain at DC.
class AntiAliasFilter
{
public:
    void prepare(double sampleRate);
    void reset();
    void setCutoff(double cutoffHz);
    // Nyquist of the head's speed: 0.5 * rate / |playback rate|.
    void updateCutoffForRate(double absoluteRate);
    double processOneLp(int channel, double input);
    void processSample(double left, double right, double& outLeft, double& outRight);

    double cutoff() const { return cutoffHz; }

private:
    void applyCutoff(double cutoff);

    struct ChannelState
    {
        double previousInput = 0.0;
        double state1 = 0.0;
        double state2 = 0.0;
    };

    ChannelState channels[2];
    double g1 = 0.0;
    double g2 = 0.0;
    double g3 = 0.0;
    double g4 = 0.0;
    double sampleRate = 48000.0;
    double cutoffHz = 0.0;
};

} // namespace tolv
