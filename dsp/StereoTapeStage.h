#pragma once

namespace tolv
{

// The loop's tape colour: drive, a level-dependent bias into a saturator, a
// fixed DC blocker, a second saturator and a resonant low shelf. Always in
// the voice's path; even the defaults saturate gently and cut sub-bass.
class StereoTapeStage
{
public:
    struct BassState
    {
        double x1 = 0.0;
        double x2 = 0.0;
        double y1 = 0.0;
        double y2 = 0.0;
    };

    StereoTapeStage();

    void prepare(double newSampleRate);
    void reset();

    void setTapeBias(double bias);
    void setTapePregain(double gain);
    void setTapeBassFrequency(double hz);
    void setTapeBassBoost(double db);
    void setTapeBassQ(double q);

    double getTapeBias() const { return tapeBias; }
    double getTapePregain() const { return tapePregain; }
    double getTapeBassFrequency() const { return tapeBassFrequency; }
    double getTapeBassBoost() const { return tapeBassBoost; }
    double getTapeBassQ() const { return tapeBassQ; }
    double getFollowerValue() const { return followerValue; }

    void processSample(double& left, double& right);
    void processBlock(double* left, double* right, unsigned count);

    void updateFollower(double peak);
    double processBassSample(double input, BassState& state) const;

private:
    void updateBassCoefficients();

    double sampleRate = 48000.0;
    double tapeBias = 0.0;
    double tapePregain = 1.0;
    double tapeBassFrequency = 110.0;
    double tapeBassBoost = 0.0;
    double tapeBassQ = 0.7071067811865476;
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
    BassState bassLeft;
    BassState bassRight;
    // Fixed: the blocker's corner moves with the sample rate on purpose.
    double dcBlockerPole = 0.99;
    double dcPreviousInputLeft = 0.0;
    double dcPreviousOutputLeft = 0.0;
    double dcPreviousInputRight = 0.0;
    double dcPreviousOutputRight = 0.0;
    double followerAttack = 0.0;
    double followerRelease = 0.0;
    double followerValue = 0.0;
};

} // namespace tolv
