#pragma once

#include "dsp/LaneWidth.h"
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

    // Blocks run with vectors of the widest width the CPU has; every width
    // gives the same bits. Tests and benchmarks choose one (a width the CPU
    // lacks falls back to the widest it has).
    void setLaneWidth(LaneWidth width);
    LaneWidth getLaneWidth() const { return laneWidth; }

    void updateFollower(double peak);
    template <typename T> T processBassSample(T input, BassState<T>& state) const
    {
        return stepBassShelf(bassCoefficients, input, state);
    }

private:
    struct BassCoefficients
    {
        double b0 = 1.0;
        double b1 = 0.0;
        double b2 = 0.0;
        double a1 = 0.0;
        double a2 = 0.0;
    };

    // Static, so that a block can run it on a local copy of the coefficients
    // that stores to the output cannot be taken to alias.
    template <typename T> static T stepBassShelf(const BassCoefficients& c, T input, BassState<T>& state)
    {
        const T out = c.b0 * input + c.b1 * state.x1 + c.b2 * state.x2 - c.a1 * state.y1 - c.a2 * state.y2;
        state.x2 = state.x1;
        state.x1 = input;
        state.y2 = state.y1;
        state.y1 = out;
        return out;
    }
    void updateBassCoefficients();
    static StereoPair passThroughShelf(StereoPair input, BassState<StereoPair>& state)
    {
        state.x2 = state.x1;
        state.x1 = input;
        state.y2 = state.y1;
        state.y1 = input;
        return input;
    }
    struct FollowerCoefficients
    {
        double attack = 0.0;
        double release = 0.0;
        double attackRest = 1.0;  // 1 - attack
        double releaseRest = 1.0; // 1 - release
    };
    // One step of the peak envelope: attack while rising, release otherwise.
    // A branch, not a pick by index or mask: the envelope is a chain carried
    // from frame to frame, and a pick puts the compare and a select on it
    // every frame, while the branch is mostly predicted (measured with sine,
    // noise and music-like input). Written as two whole formulas so that the
    // compiler does not turn it into a select.
    static double nextFollowerValue(double follower, double peak, const FollowerCoefficients& c)
    {
        if (follower < peak)
            return c.attackRest * peak + c.attack * follower;
        return c.releaseRest * peak + c.release * follower;
    }

    double sampleRate = 48000.0;
    double tapeBias = 0.0;
    double tapePregain = 1.0;
    double tapeBassFrequency = 110.0;
    double tapeBassBoost = 0.0;
    double tapeBassQ = 0.7071067811865476;
    BassCoefficients bassCoefficients;
    bool bassShelfIsIdentity = true;
    BassState<StereoPair> bass;
    // Fixed: the blocker's corner moves with the sample rate on purpose.
    double dcBlockerPole = 0.99;
    StereoPair dcPreviousInput{};
    StereoPair dcPreviousOutput{};
    FollowerCoefficients followerCoefficients;
    double followerValue = 0.0;

    // The block loop for one vector type, and its instances: the wider ones
    // are compiled for AVX2 and AVX-512 and only called where the CPU has them.
    template <typename Lanes, typename ExpSteps>
    void processBlockWith(double* left, double* right, unsigned count);
    void processBlockTwo(double* left, double* right, unsigned count);
#if defined(TOLV_WIDE_LANES)
    void processBlockFour(double* left, double* right, unsigned count);
    void processBlockEight(double* left, double* right, unsigned count);
#endif
    LaneWidth laneWidth = LaneWidth::Two;
    void (StereoTapeStage::*blockFunction)(double*, double*, unsigned) = &StereoTapeStage::processBlockTwo;
};

} // namespace tolv
