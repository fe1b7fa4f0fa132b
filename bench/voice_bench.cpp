// One voice, whole chain, per stereo frame, against the core transport alone
// (play + overdub at rate 1 on the same buffer, as in the transport
// benchmark) measured in the same run.

#include "LoopMaterial.h"
#include "RatioReport.h"

#include "engine/tape/CoreTransport.h"
#include "engine/voice/Voice.h"

#include <cmath>
#include <vector>

namespace
{

using tolv::bench::LoopMaterial;

using namespace tolv;

// These sizes come from LoopMaterial, which the transport benchmark also uses, so both benchmarks
// work on the same buffer.
constexpr double kSampleRate = tolv::bench::kMaterialSampleRate;
constexpr std::uint32_t kBufferFrames = tolv::bench::kMaterialBufferFrames;
constexpr std::uint32_t kBlockFrames = tolv::bench::kMaterialBlockFrames;
// The baseline transport and the voice get the same crossfade, keep gain, write gain and
// keep-filter cutoff. The ratio therefore reflects only what the voice adds around the transport.
constexpr double kCrossfadeSeconds = 0.01;
constexpr double kKeepGain = 0.8;
constexpr double kWriteGain = 0.5;
constexpr double kKeepFilterHz = 2000.0;
constexpr const char* kCounter = "seconds_per_stereo_frame";

// Counts stereo frames, so one block is kBlockFrames units. The transport benchmark counts each
// channel separately, giving twice as many units.
void reportPerStereoFrame(benchmark::State& state)
{
    state.counters[kCounter] = tolv::bench::secondsPerUnit(kBlockFrames);
}

void BM_TransportPlayOverdubRate1(benchmark::State& state)
{
    LoopMaterial m;
    CoreTransport transport;
    transport.initialize(kSampleRate, m.left.data(), m.right.data(), kBufferFrames, 0, kBufferFrames,
                         kCrossfadeSeconds);
    // The transport takes its position in frames. The voice below gets the same 1000.37 frames
    // divided by the sample rate.
    transport.cutToPositionAndRate(1000.37, 1.0);
    transport.setRecordEnabled(true);
    CoreTransport::ProcessContext context;
    context.inputLeft = m.input.data();
    // Both input channels read the same single input buffer.
    context.inputRight = m.input.data();
    context.outputLeft = m.outLeft.data();
    context.outputRight = m.outRight.data();
    context.numFrames = kBlockFrames;
    context.bufferKeepGain = kKeepGain;
    context.inputWriteGain = kWriteGain;
    context.bufferKeepFilterCutoffHz = kKeepFilterHz;
    // Recording stays on, so each block both reads and overdubs the buffer at rate 1.
    for (auto _ : state)
    {
        transport.processBlock(context);
        benchmark::DoNotOptimize(m.outLeft.data());
        benchmark::ClobberMemory();
    }
    reportPerStereoFrame(state);
}

enum class Case
{
    Play,
    PlayOverdub,
    // Rate 0.73 steady, and with a tape-stop ramp always running: the rate
    // then changes every frame.
    SlowOverdub,
    SlowOverdubTapeStop,
    // The post high-pass and low-pass, the filters a loop's settings reach.
    FiltersEngaged,
    // Those and both state-variable stages, which the engine leaves in bypass.
    AllFiltersEngaged,
};

void runVoice(benchmark::State& state, Case which)
{
    LoopMaterial m;
    Voice voice;
    Voice::Configuration c;
    c.sampleRate = kSampleRate;
    c.bufferLeft = m.left.data();
    c.bufferRight = m.right.data();
    c.bufferFrames = kBufferFrames;
    c.loopStartFrame = 0;
    c.loopEndFrame = kBufferFrames;
    c.crossfadeTimeSeconds = kCrossfadeSeconds;
    voice.initialize(c);
    voice.cutToPositionAndRate(1000.37 / kSampleRate, 1.0);
    voice.setPostPanPosition(0.2);
    voice.setPostOutputGain(0.9);
    voice.setBufferKeepGain(kKeepGain);
    voice.setInputWriteGain(kWriteGain);
    voice.setBufferKeepFilterCutoffHz(kKeepFilterHz);
    voice.setPlaybackEnabled(true);
    // Every case except Play records, so each one compares with the overdubbing baseline.
    if (which != Case::Play)
        voice.setRecordEnabled(true);
    // Only the two slow cases set a rate. All others keep the rate 1.0 given to the cut above.
    if (which == Case::SlowOverdub || which == Case::SlowOverdubTapeStop)
        voice.setPlaybackRate(0.73);
    if (which == Case::SlowOverdubTapeStop)
        voice.setTapeStopMode(Voice::TapeStopMode::StartAndStop);
    if (which == Case::FiltersEngaged || which == Case::AllFiltersEngaged)
    {
        voice.setPostHpfCutoffHz(40.0);
        voice.setPostLpfCutoffHz(12000.0);
    }
    if (which == Case::AllFiltersEngaged)
    {
        // The loop takes the addresses of the two stages the voice returns and gives each an even
        // dry and lowpass mix with a 5 kHz cutoff.
        for (StereoSvfStage* stage : {&voice.preFilterStage(), &voice.postFilterStage()})
        {
            stage->setDryMix(0.5);
            stage->setLowpassMix(0.5);
            stage->setCutoffHz(5000.0);
        }
    }

    // Unlike the transport's context, this one sets no gains or filter cutoff, because the voice
    // takes those from its setters above.
    Voice::ProcessContext context;
    context.inputLeft = m.input.data();
    context.inputRight = m.input.data();
    context.outputLeft = m.outLeft.data();
    context.outputRight = m.outRight.data();
    context.numFrames = kBlockFrames;
    for (auto _ : state)
    {
        // Restart the tape-stop ramp whenever it ends: a stop ramp, then a
        // start ramp, each the crossfade long.
        if (which == Case::SlowOverdubTapeStop && !voice.isTapeStopRampActive())
            voice.setPlaybackEnabled(!voice.isPlaybackEnabled());
        voice.processBlock(context);
        benchmark::DoNotOptimize(m.outLeft.data());
        benchmark::ClobberMemory();
    }
    reportPerStereoFrame(state);
}

void BM_VoicePlay(benchmark::State& state)
{
    runVoice(state, Case::Play);
}
void BM_VoicePlayOverdub(benchmark::State& state)
{
    runVoice(state, Case::PlayOverdub);
}
void BM_VoicePlayOverdubRate073(benchmark::State& state)
{
    runVoice(state, Case::SlowOverdub);
}
void BM_VoicePlayOverdubRate073TapeStop(benchmark::State& state)
{
    runVoice(state, Case::SlowOverdubTapeStop);
}
void BM_VoicePlayOverdubPostFilters(benchmark::State& state)
{
    runVoice(state, Case::FiltersEngaged);
}
void BM_VoicePlayOverdubAllFilters(benchmark::State& state)
{
    runVoice(state, Case::AllFiltersEngaged);
}

BENCHMARK(BM_TransportPlayOverdubRate1);
BENCHMARK(BM_VoicePlay);
BENCHMARK(BM_VoicePlayOverdub);
BENCHMARK(BM_VoicePlayOverdubRate073);
BENCHMARK(BM_VoicePlayOverdubRate073TapeStop);
BENCHMARK(BM_VoicePlayOverdubPostFilters);
BENCHMARK(BM_VoicePlayOverdubAllFilters);

} // namespace

int main(int argc, char** argv)
{
    // Every case is reported as a ratio to the bare transport registered first.
    return tolv::bench::runWithRatios(argc, argv, "BM_TransportPlayOverdubRate1", kCounter);
}
