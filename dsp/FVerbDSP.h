#pragma once

#include "dsp/dsp.h"
#include "engine/core/Status.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace tolv
{

// Stereo plate reverberator of the figure-eight tank type, in single
// precision: predelay, input band-limiting, four diffusers per channel, and two
// cross-coupled tank halves (right input into half A, left into half B), each
// a modulated allpass, a long delay, damping, a second allpass and a cross
// delay into the other half. Seven taps per channel form the output.
//
// Every length is given in seconds so that the sound does not change with the
// sample rate; lines are powers of two so that indices wrap by masking.
class FVerbDSP final : public dsp
{
public:
    enum class Control : int
    {
        Predelay,
        InputAmount,
        InputLowpass,
        InputHighpass,
        InputDiffusion1,
        InputDiffusion2,
        TailDensity,
        Decay,
        Damping,
        ModulatorFrequency,
        ModulatorDepth,
        Count
    };
    static constexpr int kControlCount = static_cast<int>(Control::Count);

    struct ControlInfo
    {
        const char* symbol;
        const char* label;
        const char* unit;
        float defaultValue;
        float min;
        float max;
        float step;
        bool logarithmic;
    };

    // Whole-sample lengths at the initialised rate.
    struct DelayLengths
    {
        // Centres of the modulated reads, in fractional samples.
        float modulatedCentreA;
        float modulatedCentreB;
        std::array<int, 4> rightDiffusers;
        std::array<int, 4> leftDiffusers;
        int delayA;
        int delayB;
        int allpassA;
        int allpassB;
        int crossAToB;
        int crossBToA;
        // Own half delay, delay, allpass output, damped; other half delay,
        // damped, allpass output (the first three add, the rest subtract).
        std::array<int, 7> leftTaps;
        std::array<int, 7> rightTaps;
        int modulationCrossfade;
    };

    static constexpr int kSineTableSize = 65536;
    static constexpr int kMaxDelay = 65536;

    FVerbDSP() = default;
    // The lines point into this instance's storage.
    FVerbDSP(const FVerbDSP&) = delete;
    FVerbDSP& operator=(const FVerbDSP&) = delete;

    int getNumInputs() const override { return 2; }
    int getNumOutputs() const override { return 2; }
    int getSampleRate() const override { return sampleRate; }

    void init(int sampleRate) override;
    void instanceInit(int sampleRate) override;
    void instanceConstants(int sampleRate) override;
    void instanceResetUserInterface() override;
    void instanceClear() override;

    void compute(int frames, const float* const* inputs, float* const* outputs) override;

    void buildUserInterface(DspUserInterface* ui) override;
    void metadata(DspMetadata* meta) override;
    std::unique_ptr<dsp> clone() const override;

    // Clamps to the control's range; a NaN is refused and changes nothing.
    Status setControl(Control control, float value);
    float getControl(Control control) const { return controls[static_cast<int>(control)]; }
    static const ControlInfo& controlInfo(Control control);

    const DelayLengths& delayLengths() const { return lengths; }

    // Gain of each tank half's second allpass for a decay gain K.
    static float secondAllpassGain(float decayGain);
    // exp(-2 pi f / fs): the pole of the one-pole filters at cutoff f.
    static float onePolePole(float cutoffHz, float sampleRate);

private:
    // Every feedback path is longer than this, so the network runs in chunks
    // of up to this many samples, stage by stage, with the same per-sample
    // arithmetic as a sample-by-sample loop.
    static constexpr int kMaxChunk = 128;

    struct Line
    {
        float* data = nullptr;
        std::uint32_t mask = 0;

        float& at(std::uint32_t index) const { return data[index & mask]; }
        void read(std::uint32_t start, int count, float* destination) const;
        void write(std::uint32_t start, int count, const float* source) const;
    };

    struct TankHalf
    {
        Line modulated;
        Line delay;
        Line damped;
        Line allpass;
        Line cross;
        float centreSamples = 0.0f;
        int delayLength = 1;
        int allpassLength = 1;
        int crossLength = 1;

        int tapA = 0;
        int tapB = 0;
        float fade = 0.0f;
        float fadeStep = 0.0f;
        float modulatedRead = 0.0f;
        float dampState = 0.0f;
    };

    // Smoothed values; the filter poles are smoothed, not their cutoffs.
    struct Smoothed
    {
        float predelayMs = 0.0f;
        float inputGain = 0.0f;
        float lowpassPole = 0.0f;
        float highpassPole = 0.0f;
        float diffusion1 = 0.0f;
        float diffusion2 = 0.0f;
        float density = 0.0f;
        float decay = 0.0f;
        float dampingPole = 0.0f;
        float modFrequency = 0.0f;
        float modDepthMs = 0.0f;
    };

    struct Chunk;

    static const float* sineTable();
    void layOutLines();
    Smoothed targets() const;
    void computeChunk(int count, const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                      const Smoothed& target);
    void smoothControls(Chunk& c, int count, const Smoothed& target);
    void inputStage(Chunk& c, int count, const float* inLeft, const float* inRight);
    void lattice(const Line& line, int length, const float* gains, float* signal, Chunk& c, int count) const;
    void runTankHalf(TankHalf& half, const float* input, const int* targets, Chunk& c, int count) const;
    void outputTaps(const TankHalf& own, const TankHalf& other, const std::array<int, 7>& taps, float* out,
                    Chunk& c, int count) const;

    int sampleRate = 0;
    float rate = 48000.0f;
    float smoothingPole = 0.0f;
    int chunkSize = 1;
    std::array<float, kControlCount> controls{};
    DelayLengths lengths{};

    std::vector<float> storage;
    Line predelayLeft;
    Line predelayRight;
    std::array<Line, 4> diffuserLeft;
    std::array<Line, 4> diffuserRight;
    TankHalf halfA;
    TankHalf halfB;

    Smoothed smoothed;
    float lowpassLeft = 0.0f;
    float lowpassRight = 0.0f;
    float highpassInLeft = 0.0f;
    float highpassInRight = 0.0f;
    float modPhase = 0.0f;
    std::uint32_t writeIndex = 0;
};

std::unique_ptr<FVerbDSP> createFVerbDSP();

} // namespace tolv
