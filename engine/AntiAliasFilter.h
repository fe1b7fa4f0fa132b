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
    double processOneLp(int channel, double x)
    {
        ChannelState& s = channels[channel];
        const double a = s.previousInput + x - 2.0 * s.state2;
        const double y = s.state2 + g3 * a + g4 * s.state1;
        s.state1 = s.state1 + g1 * a - g2 * s.state1;
        s.state2 = y;
        s.previousInput = x;
        return y;
    }
    void processSample(double left, double right, double& outLeft, double& outRight)
    {
        outLeft = processOneLp(0, left);
        outRight = processOneLp(1, right);
    }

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
