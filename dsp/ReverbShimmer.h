#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace tolv
{

// The reverb's shimmer: a small diffusion network with a two-half modulated
// tank, inside whose feedback loop an octave-up pitch shifter (two grains read
// at twice the writing speed from random positions) is mixed back in, so that
// every pass rises another octave. Stereo in, the same mono signal out on both
// channels: only the pitch-shifted grains are returned.
//
// The whole network lives in one ring buffer whose write position moves down
// by one frame per sample; every element is a fixed offset from it, so one
// index update per sample serves them all.
class ReverbShimmer
{
public:
    // Two-state sine oscillator.
    class Lfo
    {
    public:
        void reset();
        // Advances by the given angle in radians and returns the sine state.
        double next(double radians);

    private:
        double c = 1.0;
        double s = 0.0;
    };

    static constexpr int kElementCount = 10;
    static constexpr std::uint32_t kRandomSeed = 1347176782u;

    // Allocates; not for the audio thread.
    void prepare(double sampleRate);
    // Zeroes the network and restarts the grain pattern from the seed.
    void reset();

    // Amount is a factor, 0 to 2 (clamped); 0 returns exactly 0.
    double processSample(double left, double right, double amount);
    // Does nothing for 0 frames or a null buffer.
    void processBlock(const double* inLeft, const double* inRight, double* outLeft, double* outRight,
                      std::uint32_t frames, double amount);

    std::size_t bufferSize() const { return buffer.size(); }
    std::int64_t grainLength() const { return grainLengthSamples; }
    std::uint32_t elementLength(int element) const { return lengths[static_cast<std::size_t>(element)]; }

    static std::size_t nextPowerOfTwo(std::size_t n);

private:
    std::uint32_t scaleDelayLength(double samplesAt192k) const;
    std::int64_t scaleSamples(double samplesAt192k) const;
    double scaledWobPosition(double x) const;
    double linearInterpRv(std::uint32_t position, double back) const;
    static double ensureFinite(double x);
    std::uint32_t randomInt(std::uint32_t low, std::uint32_t high);

    // What changes every sample; a block works on a local copy, which the
    // compiler can keep in registers while the ring is written.
    struct State
    {
        std::uint32_t writeIndex = 0;
        std::int64_t grainOffsetA = 1;
        std::int64_t grainOffsetB = 1;
        std::int64_t grainPhase = 0;
        std::int64_t grainPhaseStep = 8;
        Lfo lfo1;
        Lfo lfo2;
        double mixLowpass = 0.0;
        double mixTracker = 0.0;
        double tankLowpass = 0.0;
        double feedback = 0.0;
    };
    void advanceGrains(State& s);
    double tick(State& s, double left, double right, double amount);

    std::vector<double> buffer;
    std::uint32_t mask = 0;
    std::array<std::uint32_t, kElementCount> lengths{};
    // Element k is read at writeIndex + offsets[k]: each offset adds half of
    // the previous element's length.
    std::array<std::uint32_t, kElementCount + 1> offsets{};
    double sampleRate = 48000.0;
    double scale = 0.25;
    double inverseScale = 4.0;

    std::int64_t grainLengthSamples = 1;
    State state;
    std::mt19937 random{kRandomSeed};
};

} // namespace tolv
