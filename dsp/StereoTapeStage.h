#pragma once

#include "dsp/StereoPair.h"

namespace tolv
{

// The loop's tape colour: drive, a level-dependent bias into a saturator, a
// fixed DC blocker, a second saturator and a resonant low shelf. Always in
// the voice's path; even the defaults saturate gently and cut sub-bass.
class StereoTapeStage
{
public:
    // Shelf history; T is double for one channel or StereoPair for both.
    template <typename T> struct BassState
    {
        T x1{};
        T x2{};
        T y1{};
        T y2{};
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
    // Every state at zero: silence in gives silence out and leaves it so.
    bool isAtRest() const;

    void processSample(double& left, double& right);
    void processBlock(double* left, double* right, unsigned count);

    void updateFollower(double peak);
    template <typename T> T processBassSample(T input, BassState<T>& state) const
    {
        const T out = b0 * input + b1 * state.x1 + b2 * state.x2 - a1 * state.y1 - a2 * state.y2;
        state.x2 = state.x1;
        state.x1 = input;
        state.y2 = state.y1;
        state.y1 = out;
        return out;
    }

private:
    void updateBassCoefficients();
    static StereoPair passThroughShelf(StereoPair input, BassState<StereoPair>& state)
    {
        state.x2 = state.x1;
        state.x1 = input;
        state.y2 = state.y1;
        state.y1 = input;
        return input;
    }
    // One step of the peak envelope: attack while rising, release otherwise.
    // A branch, not a pick by index or mask: the envelope is the one chain
    // carried from frame to frame through the first saturators, and a pick
    // puts the compare and a load on it every frame, while the branch is
    // mostly predicted (measured with sine, noise and music-like input).
    double nextFollowerValue(double follower, double peak) const
    {
        const double c = follower < peak ? followerAttack : followerRelease;
        return (1.0 - c) * peak + c * follower;
    }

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
    bool bassShelfIsIdentity = true;
    BassState<StereoPair> bass;
    // Fixed: the blocker's corner moves with the sample rate on purpose.
    double dcBlockerPole = 0.99;
    StereoPair dcPreviousInput{};
    StereoPair dcPreviousOutput{};
    double followerAttack = 0.0;
    double followerRelease = 0.0;
    double followerValue = 0.0;
};

} // namespace tolv
