#pragma once

#include "dsp/ReverbAdapter.h"
#include "dsp/ReverbShimmer.h"
#include "engine/core/LinearSmoother.h"
#include "engine/core/Status.h"
#include "engine/core/VoiceHandle.h"

#include <array>
#include <cstdint>
#include <vector>

namespace tolv
{

// The shared send bus: collects every loop's reverb send (bus 1) into one
// stereo input, runs the plate and, when its amount is above zero, the
// shimmer, and adds their return to the engine output before the wet gain.
//
// The reverb is gated: its return fades in over 50 ms when sends arrive and
// fades out over 50 ms after one second without send input, after which it is
// not processed at all; its state is kept, so a later send resumes the tail.
// Buses 2 and 3 are stored, ramped and reported, but carry no audio.
//
// Per block, in this order: beginBlock, tapPostOutput for every rendering
// loop, mixReverbReturnIntoOutput. The setters run under the engine caller's
// exclusion, between blocks.
class FxBus
{
public:
    static constexpr double kPredelayMaxMs = 300.0;
    static constexpr double kInputAmountMaxPercent = 100.0;
    static constexpr double kInputHighpassMinHz = 1.0;
    static constexpr double kInputHighpassMaxHz = 1000.0;
    static constexpr double kDampingMinHz = 10.0;
    static constexpr double kDampingMaxHz = 20000.0;
    static constexpr double kModFrequencyMinHz = 0.01;
    static constexpr double kModFrequencyMaxHz = 4.0;
    static constexpr double kModDepthMaxMs = 10.0;
    static constexpr double kShimmerAmountMinPercent = 0.0;
    static constexpr double kShimmerAmountMaxPercent = 200.0;
    // Longer lags and slews are clamped to this.
    static constexpr double kMaxLagSeconds = 60.0;

    enum class ReverbControl : int
    {
        Predelay,
        InputAmount,
        InputLowpass,
        InputHighpass,
        Damping,
        ModulatorFrequency,
        ModulatorDepth,
        ShimmerAmount,
        Count
    };

    struct SendBusGains
    {
        double bus1 = 0.0;
        double bus2 = 0.0;
        double bus3 = 0.0;
    };

    // Allocates; not for the audio thread.
    void prepare(std::uint32_t maxBlockSize, std::uint32_t maxVoices, double sampleRate);
    void ensureCapacity(std::uint32_t frames);
    void reset();

    bool isValidVoiceId(VoiceId id) const { return id != kInvalidVoiceId && id < maxVoices; }

    // Gains are clamped; a NaN gain is refused.
    Status setSendBus1(VoiceId id, double gain);
    Status setSendBus2(VoiceId id, double gain);
    Status setSendBus3(VoiceId id, double gain);
    // The targets.
    Result<SendBusGains> getSendBusGains(VoiceId id) const;
    // Where the ramps are now.
    Result<SendBusGains> getCurrentSendBusGains(VoiceId id) const;
    // A destroyed loop's sends go to 0 at once, with no ramp left for the
    // next loop in its slot.
    void clearSends(VoiceId id);
    // One ramp time for every send of every loop; negative means 0.
    Status setSendSlewTime(double seconds);

    // NaN is refused; other values are clamped to the control's range.
    Status setReverbPredelayMs(double ms);
    Status setReverbInputAmountPercent(double percent);
    Status setReverbInputLowpassCutoffHz(double hz);
    Status setReverbInputHighpassCutoffHz(double hz);
    Status setReverbDampingHz(double hz);
    Status setReverbModulatorFrequencyHz(double hz);
    Status setReverbModulatorDepthMs(double ms);
    Status setReverbShimmerAmountPercent(double percent);
    // A negative or NaN time is refused; 0 makes the control jump.
    Status setReverbPredelayLagTime(double seconds);
    Status setReverbInputAmountLagTime(double seconds);
    Status setReverbInputLowpassLagTime(double seconds);
    Status setReverbInputHighpassLagTime(double seconds);
    Status setReverbDampingLagTime(double seconds);
    Status setReverbModulatorFrequencyLagTime(double seconds);
    Status setReverbModulatorDepthLagTime(double seconds);
    Status setReverbShimmerAmountLagTime(double seconds);
    double getReverbControlTarget(ReverbControl control) const;
    // The value the reverb or shimmer was last given.
    double getReverbControlCurrent(ReverbControl control) const;

    // A block longer than the prepared capacity is InvalidArgument.
    Status beginBlock(std::uint32_t frames);
    // The loop's output after its volume and pan.
    Status tapPostOutput(VoiceId id, const double* left, const double* right, std::uint32_t frames);
    // Adds the reverb return to the outputs and ends the block.
    Status mixReverbReturnIntoOutput(double* left, double* right, std::uint32_t frames);

    bool isReverbRunning() const { return reverbRunning; }
    double reverbEnvelope() const { return envelope.current(); }

private:
    struct SendRamp
    {
        double target = 0.0;
        double current = 0.0;
        double increment = 0.0;
        std::uint32_t stepsTaken = 1;
    };
    static constexpr int kBusCount = 3;
    static constexpr int kControlCount = static_cast<int>(ReverbControl::Count);

    Status setSend(VoiceId id, int bus, double gain);
    // Begins the block when none is, then checks that the sizes agree.
    Status joinBlock(std::uint32_t frames);
    void startSendRamp(SendRamp& ramp, double target) const;
    bool isSendRamping(const SendRamp& ramp) const { return ramp.stepsTaken < sendRampSamples; }
    void advanceSendByFrames(SendRamp& ramp, std::uint32_t frames) const;
    void advanceUntappedSendBus1Voices(std::uint32_t frames);
    void applyReverbParametersForBlock(std::uint32_t frames);
    void beginReverbEnvelopeRamp(double target);
    double advanceReverbEnvelopeSample() { return envelope.step(); }
    static void advanceParameterByFrames(LinearSmoother& smoother, std::uint32_t frames);
    Status setParameterTarget(ReverbControl control, double value);
    Status setParameterLag(ReverbControl control, double seconds);
    LinearSmoother& control(ReverbControl c) { return controls[static_cast<std::size_t>(c)]; }

    ReverbAdapter reverb;
    ReverbShimmer shimmer;
    std::uint32_t maxVoices = 0;
    std::uint32_t blockFrames = 0;
    std::uint32_t sendRampSamples = 1;
    double sendSlewSeconds = 0.0;
    double sampleRate = 48000.0;
    std::vector<std::array<SendRamp, kBusCount>> sends;
    std::vector<std::uint8_t> tapped;
    bool reverbInputActive = false;
    bool reverbRunning = false;

    std::uint32_t capacity = 0;
    std::vector<double> reverbInLeft;
    std::vector<double> reverbInRight;
    std::vector<double> reverbOutLeft;
    std::vector<double> reverbOutRight;
    std::vector<double> shimmerOutLeft;
    std::vector<double> shimmerOutRight;

    std::uint64_t silentFrames = 0;
    std::uint64_t silenceFrames = 48000;
    std::uint32_t envelopeLength = 2400;
    LinearSmoother envelope;
    std::array<LinearSmoother, kControlCount> controls;
    double shimmerAmountCurrent = 0.0;
};

} // namespace tolv
