// Note heads: one held note per stereo frame against the plain stereo
// Hermite read at the same non-unit rate, measured in the same run; and
// sixteen loops with eight held notes each through the whole engine, whose
// audio_seconds counter is the real-time factor.

#include "EngineLoopSetup.h"
#include "LoopMaterial.h"
#include "RatioReport.h"

#include "engine/facade/Engine.h"
#include "engine/voice/NoteHeadBank.h"

#include <cmath>
#include <vector>

namespace
{

using tolv::bench::LoopMaterial;
using namespace tolv;

constexpr double kSampleRate = tolv::bench::kMaterialSampleRate;
constexpr std::uint32_t kBufferFrames = tolv::bench::kMaterialBufferFrames;
constexpr std::uint32_t kBlockFrames = tolv::bench::kMaterialBlockFrames;
constexpr const char* kCounter = "seconds_per_stereo_frame";
// A fifth up: every read lands between frames.
constexpr std::uint8_t kNote = 67;

void reportPerStereoFrame(benchmark::State& state)
{
    state.counters[kCounter] = tolv::bench::secondsPerUnit(kBlockFrames);
}

void BM_StereoHermiteReadAtNoteRate(benchmark::State& state)
{
    LoopMaterial m;
    double phase = 1000.37;
    const double rate = NoteHeadBank::rateFactorForNote(kNote);
    for (auto _ : state)
    {
        tolv::bench::readPlainStereoHermiteBlock(m, phase, rate);
        benchmark::DoNotOptimize(m.outLeft.data());
        benchmark::DoNotOptimize(m.outRight.data());
        benchmark::ClobberMemory();
    }
    reportPerStereoFrame(state);
}

// One sustained note over the whole buffer (a seam crossfade every ten
// seconds of buffer, as often as a loop that long has one), read with the
// given lane width.
void runOneHeldNote(benchmark::State& state, LaneWidth width)
{
    LoopMaterial m;
    LoopBufferState buffer;
    buffer.left = m.left.data();
    buffer.right = m.right.data();
    buffer.bufferFrames = kBufferFrames;
    buffer.loopStartFrame = 0;
    buffer.loopEndFrame = kBufferFrames;
    NoteHeadBank bank;
    bank.setLaneWidth(width);
    bank.setTiming(kSampleRate, 0.01);
    bank.setEnvelope({0.0, 0.0, 0.8, 0.1});
    std::uint32_t randomState = 1;
    NoteHeadBank::StartSource source;
    source.transportPhase = 1000.37;
    source.atPlayhead = true;
    source.loopEnd = kBufferFrames;
    bank.noteOn(kNote, source, randomState);
    const std::vector<double> rates(kBlockFrames, 1.0);
    for (auto _ : state)
    {
        // Adds to what the last block left: a head adds to the transport's read.
        bank.render(buffer, rates.data(), m.outLeft.data(), m.outRight.data(), kBlockFrames);
        benchmark::DoNotOptimize(m.outLeft.data());
        benchmark::DoNotOptimize(m.outRight.data());
        benchmark::ClobberMemory();
    }
    reportPerStereoFrame(state);
}

void BM_NoteHeadOneHeldNote(benchmark::State& state)
{
    runOneHeldNote(state, widestLaneWidth());
}

// What a CPU with AVX2 and without AVX-512 runs.
void BM_NoteHeadOneHeldNoteFourLanes(benchmark::State& state)
{
    if (!canRunLaneWidth(LaneWidth::Four))
    {
        state.SkipWithError("no AVX2 on this CPU");
        return;
    }
    runOneHeldNote(state, LaneWidth::Four);
}

// The frame-by-frame read that CPUs without AVX2 run.
void BM_NoteHeadOneHeldNoteTwoLanes(benchmark::State& state)
{
    runOneHeldNote(state, LaneWidth::Two);
}

constexpr std::uint32_t kLoops = 16;
constexpr std::uint32_t kNotesPerLoop = 8;

// Sixteen loops, each with eight held notes (a chord over two octaves) and
// the loop's whole chain engaged: tape colour, post filters, pan, volume,
// reverb send. Playing: the transports play too; stopped: notes alone.
void runSixteenLoops(benchmark::State& state, bool transportsPlaying, std::uint32_t notesPerLoop)
{
    std::vector<std::vector<double>> buffers(2 * kLoops, std::vector<double>(kBufferFrames));
    Engine engine;
    Engine::Configuration configuration;
    configuration.sampleRate = kSampleRate;
    configuration.maxVoices = kLoops;
    configuration.maxBlockSize = kBlockFrames;
    engine.initialize(configuration);
    engine.setDryDb(-6.0);
    engine.setWetDb(-6.0);
    static constexpr std::uint8_t kChord[kNotesPerLoop] = {48, 52, 55, 60, 64, 67, 71, 72};
    for (std::uint32_t k = 0; k < kLoops; ++k)
    {
        // Quiet: eight notes add up.
        Engine::LoopConfiguration loop = tolv::bench::fillLoop(buffers[2 * k], buffers[2 * k + 1], k, 0.05);
        loop.notePlayback.attackSeconds = 0.01;
        loop.notePlayback.sustainLevel = 0.7;
        loop.notePlayback.startPercent = 30.0;
        const VoiceHandle h = engine.createLoop(loop).value;
        tolv::bench::engageLoopChain(engine, h, k);
        if (transportsPlaying)
            engine.commandLoop(h, Engine::LoopCommand::Play);
        for (std::uint32_t n = 0; n < notesPerLoop; ++n)
            engine.noteOn(h, kChord[n], 100);
    }
    LoopMaterial m;
    Engine::DeinterleavedProcessContext context{m.input.data(), m.input.data(), m.outLeft.data(),
                                                m.outRight.data(), kBlockFrames};
    // Past the attacks, so that the figure is the held state.
    for (int i = 0; i < 200; ++i)
        engine.processBlock(context);
    for (auto _ : state)
    {
        if (!engine.processBlock(context).ok())
        {
            state.SkipWithError("processBlock failed");
            break;
        }
        benchmark::DoNotOptimize(m.outLeft.data());
        benchmark::ClobberMemory();
    }
    reportPerStereoFrame(state);
    state.counters["audio_seconds"] =
        benchmark::Counter(kBlockFrames / kSampleRate, benchmark::Counter::kIsIterationInvariantRate);
}

// The same loops playing without notes: what the notes add.
void BM_EngineSixteenLoopsNoNotesPlaying(benchmark::State& state)
{
    runSixteenLoops(state, true, 0);
}

void BM_EngineSixteenLoopsEightNotesPlaying(benchmark::State& state)
{
    runSixteenLoops(state, true, kNotesPerLoop);
}

void BM_EngineSixteenLoopsEightNotesStopped(benchmark::State& state)
{
    runSixteenLoops(state, false, kNotesPerLoop);
}

BENCHMARK(BM_StereoHermiteReadAtNoteRate);
BENCHMARK(BM_NoteHeadOneHeldNote);
BENCHMARK(BM_NoteHeadOneHeldNoteFourLanes);
BENCHMARK(BM_NoteHeadOneHeldNoteTwoLanes);
BENCHMARK(BM_EngineSixteenLoopsNoNotesPlaying);
BENCHMARK(BM_EngineSixteenLoopsEightNotesPlaying);
BENCHMARK(BM_EngineSixteenLoopsEightNotesStopped);

} // namespace

int main(int argc, char** argv)
{
    return tolv::bench::runWithRatios(argc, argv, "BM_StereoHermiteReadAtNoteRate", kCounter);
}
