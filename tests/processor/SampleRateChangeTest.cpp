/*
 * Checks that re-preparing the processor at a new sample rate keeps a three-loop session intact:
 * each loop's pitch, play position, buffer and saved state. SetUp builds the session at 48 kHz,
 * starts two loops, moves the third while it stays stopped, flushes control state and records each
 * loop's buffer address and contents in buffers. The first test steps through 44.1, 48, 96 and
 * back to 48 kHz, measuring the solo pitch of the two playing loops and comparing the saved chunk
 * whenever the rate is 48 kHz. The second refuses large allocations one at a time during a change
 * to 44.1 kHz, and after each refusal requires the old rate, buffers, positions and exact state
 * bytes.
 */
#include "ProcessorTestSupport.h"

#include "plugin/state/StateChunk.h"
#include "tests/plugin/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tolv::test
{
namespace
{

constexpr double kTwoPi = 6.283185307179586;
constexpr int kBlock = 512;
// At 48 kHz a 480 Hz sine has exactly 100 samples per cycle.
constexpr double kRecordedSine = 480.0;
constexpr double kImportRate = 44100.0;
constexpr double kImportedSine = 441.0;
// Playing the imported loop at half rate puts its expected pitch at 441 × 0.5 = 220.5 Hz.
constexpr double kImportedLoopRate = 0.5;
constexpr double kWetDb = -4.5;

// LFOs and window throttling read this clock: frozen, so that the settings
// read the same after every change of rate.
double frozenClock()
{
    return 1000.0;
}

// The frequency of a sine in the signal, from the first to the last rising
// zero crossing (each interpolated between samples).
double measuredFrequency(const std::vector<float>& signal, double sampleRate)
{
    double first = -1.0;
    double last = -1.0;
    int crossings = 0;
    for (std::size_t i = 1; i < signal.size(); ++i)
        if (signal[i - 1] < 0.0f && signal[i] >= 0.0f)
        {
            // Linear interpolation between the two samples: for -0.2 followed by 0.6 the fraction
            // is 0.2 / 0.8 = 0.25, so the crossing sits a quarter of a sample after i - 1.
            const double at = static_cast<double>(i - 1) + signal[i - 1] / (signal[i - 1] - signal[i]);
            if (first < 0.0)
                first = at;
            last = at;
            ++crossings;
        }
    // With fewer than two crossings there is no period to measure; the 0 that is returned fails
    // the one-cent check, because log2(0) is negative infinity.
    if (crossings < 2)
        return 0.0;
    // The span from first to last crossing holds crossings - 1 whole periods: 101 crossings over
    // 10000 samples at 48 kHz give 100 / 10000 × 48000 = 480 Hz.
    return (crossings - 1) / (last - first) * sampleRate;
}

double cents(double measured, double expected)
{
    // One cent is a ratio of 2^(1/1200), about 1.000578, so the tests' one-cent bound around 480
    // Hz allows roughly 479.72 to 480.28 Hz.
    return 1200.0 * std::log2(measured / expected);
}

// A session of three loops: one recorded at 48 kHz, one imported from
// 44.1 kHz audio, one stopped at a chosen position, with settings on every
// loop and globally.
class SampleRateChange : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = juce::File::createTempFile("tolv-rate");
        folder.createDirectory();
        processor = std::make_unique<TOLVProcessor>();
        processor->setControlClock(&frozenClock);
        prepare(48000.0);
        auto& engine = processor->getEngine();
        // Removing the loop the processor starts with leaves the three loops created below at
        // indices 0, 1 and 2, which loopAt and the per-loop checks rely on.
        ASSERT_TRUE(processor->deleteLoop(processor->getLoops().front().handle));

        juce::String error;
        // 480000 frames is ten seconds of buffer at 48 kHz.
        const auto recorded = processor->createLoopWithBufferFrames(480000, &error, 9.0, 0.5);
        ASSERT_TRUE(recorded.has_value()) << error;
        const auto imported = processor->createLoopWithBufferFrames(48000, &error, 1.0, 0.0);
        ASSERT_TRUE(imported.has_value()) << error;
        const auto stopped = processor->createLoopWithBufferFrames(144000, &error, 2.0, 0.5);
        ASSERT_TRUE(stopped.has_value()) << error;
        fillBuffer(0, [](std::size_t i) { return 0.5 * std::sin(kTwoPi * kRecordedSine * i / 48000.0); });
        // A chirp whose frequency keeps rising: this loop has no steady pitch, and the tests never
        // measure it.
        fillBuffer(2, [](std::size_t i) { return 0.25 * std::sin(0.001 * i * i); });
        std::optional<VoiceHandle> replaced;
        ASSERT_TRUE(processor->importAudioFileToLoop(writeImportFile(), *imported, &replaced, nullptr, &error))
            << error;

        // Each setting depends on l, so two loops trading settings across a rate change would show
        // up in the comparison of the saved chunks.
        for (std::size_t l = 0; l < 3; ++l)
        {
            const VoiceHandle loop = processor->getLoops()[l].handle;
            auto state = *processor->getRuntimeLoopControlState(loop);
            state.pan = -0.25 + 0.2 * l;
            state.volumeDb = -3.0 - l;
            state.fadeTimeSeconds = 0.05 + 0.01 * l;
            state.postLowpassFrequencyHz = 9000.0 + 1000.0 * l;
            state.postHighpassFrequencyHz = 20.0 + l;
            state.recordMode = 1;
            state.noteMode = static_cast<std::int32_t>(l);
            state.noteAttackSeconds = 0.3;
            state.bufferKeepGain = 0.8;
            state.bufferKeepFilterCutoffHz = 5000.0;
            state.resetToPercent = 25.0;
            state.dawSyncEnabled = l == 1;
            if (l == 1)
                state.playbackRate = kImportedLoopRate;
            if (l == 2)
            {
                // Only the stopped loop colours, sends and listens to another loop:
                // the other two must sound as plain sines.
                state.sendBus1 = 0.3;
                state.tapeBias = 0.4;
                state.tapePregain = 3.0;
                state.loopInputPercentByLoopNumber[0] = 50.0;
                state.lfos[control::parameterIndex(control::ParameterId::PostLpf)] = {true, true, 2000.0, 8000.0, 3.0, 0.25};
            }
            processor->setRuntimeLoopControlState(loop, state);
        }
        auto global = processor->getRuntimeGlobalControlState();
        global.reverbPredelayMs = 42.0;
        global.reverbDampingHz = 3100.0;
        global.reverbModDepthMs = 0.7;
        global.reverbShimmerPercent = 35.0;
        global.wetDb = kWetDb;
        global.lengthQuantizeBpm = 97.0;
        global.recordThresholdDb = -40.0;
        global.recordChainEnabled = true;
        global.lfos[control::parameterIndex(control::ParameterId::ReverbDamping)] = {true, true, 1000.0, 4000.0, 5.0, 0.0};
        processor->setRuntimeGlobalControlState(global);
        processor->setActiveControlLoop(processor->getLoops()[1].handle);
        // One block passes the new settings to the engine before the loops are commanded.
        render(kBlock);

        ASSERT_TRUE(engine.commandLoop(loopAt(0), Engine::LoopCommand::Play).ok());
        ASSERT_TRUE(engine.commandLoop(loopAt(1), Engine::LoopCommand::Play).ok());
        // The third loop is only moved to 1.25 s and never told to play; the tests expect its
        // playback to stay off at every rate.
        ASSERT_TRUE(engine.cutToPositionSeconds(loopAt(2), 1.25).ok());
        render(4 * kBlock);
        // Flushing first makes the state saved by the tests match what the engine holds.
        processor->flushControlStateForSerializationOrSuspendedMutation();
        for (const auto& slot : processor->getLoops())
            buffers.push_back({slot.bufferLeft.data(), slot.bufferLeft, slot.bufferRight});
    }

    void TearDown() override { folder.deleteRecursively(); }

    void prepare(double rate)
    {
        processor->setRateAndBufferSizeDetails(rate, kBlock);
        processor->prepareToPlay(rate, kBlock);
    }

    VoiceHandle loopAt(std::size_t index) const { return processor->getLoops()[index].handle; }

    template <typename Value> void fillBuffer(std::size_t index, Value&& value)
    {
        // getLoops is const, so the cast lets the fixture write sample values straight into the
        // loop buffers.
        auto& slot = const_cast<LoopSlot&>(processor->getLoops()[index]);
        for (std::size_t i = 0; i < slot.bufferLeft.size(); ++i)
            slot.bufferLeft[i] = slot.bufferRight[i] = value(i);
    }

    juce::File writeImportFile() const
    {
        const auto file = folder.getChildFile("sine.wav");
        // The writer takes ownership of the released stream and deletes it when it is destroyed at
        // the end of this scope, so the file is complete before the caller imports it.
        auto* stream = file.createOutputStream().release();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(stream, kImportRate, 2, 24, {}, 0));
        // Five seconds of audio: 220500 frames at 44.1 kHz.
        const int frames = static_cast<int>(kImportRate * 5.0);
        juce::AudioBuffer<float> audio(2, frames);
        for (int i = 0; i < frames; ++i)
            for (int c = 0; c < 2; ++c)
                audio.setSample(c, i, static_cast<float>(0.5 * std::sin(kTwoPi * kImportedSine * i / kImportRate)));
        writer->writeFromAudioSampleBuffer(audio, 0, frames);
        return file;
    }

    std::vector<float> render(int frames)
    {
        std::vector<float> left;
        // Always renders whole blocks, rounding up: 0.2 s at 44.1 kHz is 8820 frames, which
        // becomes 18 blocks, 9216 samples.
        for (int done = 0; done < frames; done += kBlock)
        {
            const auto block = renderProcessorBlock(*processor, kBlock);
            left.insert(left.end(), block.getReadPointer(0), block.getReadPointer(0) + kBlock);
        }
        return left;
    }

    // The state chunk the host would store: control JSON, every window and span, the audio.
    state::StateChunkV2 savedChunk()
    {
        juce::MemoryBlock block;
        processor->getStateInformation(block);
        state::StateChunkV2 chunk;
        std::string error;
        EXPECT_TRUE(state::decodeStateChunkV2(block.getData(), block.getSize(), chunk, error)) << error;
        return chunk;
    }

    // Each loop's play position in frames of its buffer.
    std::vector<double> positionFrames() const
    {
        std::vector<double> frames;
        for (const auto& slot : processor->getLoops())
            frames.push_back(processor->getEngine().getSavedPosition(slot.handle).value *
                             processor->getEngineSampleRate());
        return frames;
    }

    // The loop's pitch at the output, alone: the others are muted in the engine for the measurement.
    double soloPitch(std::size_t index)
    {
        auto& engine = processor->getEngine();
        const auto silence = -std::numeric_limits<double>::infinity();
        for (std::size_t l = 0; l < 3; ++l)
            engine.setVolume(loopAt(l), l == index ? -3.0 - l : silence, 0.0);
        const double rate = processor->getEngineSampleRate();
        render(static_cast<int>(rate * 0.2)); // ramps and head fades settle
        // At 48 kHz the measured stretch is 19200 frames, rounded up to 38 blocks, which is about
        // 194 cycles of the 480 Hz sine.
        const double pitch = measuredFrequency(render(static_cast<int>(rate * 0.4)), rate);
        for (std::size_t l = 0; l < 3; ++l)
            engine.setVolume(loopAt(l), -3.0 - l, 0.0);
        return pitch;
    }

    void expectBuffersKept() const
    {
        ASSERT_EQ(processor->getLoops().size(), buffers.size());
        for (std::size_t l = 0; l < buffers.size(); ++l)
        {
            const auto& slot = processor->getLoops()[l];
            // An unchanged pointer means the loop's buffer was not reallocated or swapped during
            // the change.
            EXPECT_EQ(slot.bufferLeft.data(), buffers[l].data) << "loop " << l << " got another buffer";
            EXPECT_TRUE(slot.bufferLeft == buffers[l].left && slot.bufferRight == buffers[l].right)
                << "loop " << l << " audio changed";
        }
    }

    struct KeptBuffer
    {
        // Only compared as an address, never read through.
        const double* data;
        std::vector<double> left;
        std::vector<double> right;
    };

    juce::File folder;
    std::unique_ptr<TOLVProcessor> processor;
    std::vector<KeptBuffer> buffers;
};

TEST_F(SampleRateChange, EveryLoopKeepsItsPitchPositionAudioAndSettingsThroughEveryRate)
{
    const state::StateChunkV2 before = savedChunk();
    ASSERT_EQ(before.loops.size(), 3u);
    // Pitches for loops 0 and 1 only: 480 Hz and 441 × 0.5 = 220.5 Hz; loop 2 is stopped and holds
    // a chirp.
    const double expected[] = {kRecordedSine, kImportedSine * kImportedLoopRate};
    // 48 kHz comes up twice, so the saved chunk is compared with the original both after the first
    // round trip and at the end.
    for (const double rate : {44100.0, 48000.0, 96000.0, 48000.0})
    {
        SCOPED_TRACE("at " + std::to_string(rate) + " Hz");
        const std::vector<double> positions = positionFrames();
        prepare(rate);
        ASSERT_EQ(processor->getEngineSampleRate(), rate);
        expectBuffersKept();
        const std::vector<double> carried = positionFrames();
        for (std::size_t l = 0; l < 3; ++l)
            EXPECT_NEAR(carried[l], positions[l], 1e-3) << "loop " << l;
        EXPECT_TRUE(processor->getEngine().getPlaybackEnabled(loopAt(0)).value);
        EXPECT_TRUE(processor->getEngine().getPlaybackEnabled(loopAt(1)).value);
        EXPECT_FALSE(processor->getEngine().getPlaybackEnabled(loopAt(2)).value);
        // The restored settings reach the engine in the first block, before any solo.
        render(kBlock);

        for (std::size_t l = 0; l < 2; ++l)
            EXPECT_LT(std::fabs(cents(soloPitch(l), expected[l])), 1.0) << "loop " << l;
        if (rate != 48000.0)
            continue;
        // Back at the first rate, the session reads exactly as it did.
        const state::StateChunkV2 after = savedChunk();
        EXPECT_EQ(after.controlJson, before.controlJson);
        ASSERT_EQ(after.loops.size(), before.loops.size());
        for (std::size_t l = 0; l < before.loops.size(); ++l)
            EXPECT_TRUE(after.loops[l] == before.loops[l]) << "loop " << l;
    }
    // Back at 48 kHz the recorded loop plays at base rate 1, while the imported loop's base rate
    // reflects its file's rate: 44100 / 48000 = 0.91875.
    EXPECT_DOUBLE_EQ(processor->getEngine().getLoopSnapshot(loopAt(0)).basePlaybackRate, 1.0);
    EXPECT_DOUBLE_EQ(processor->getEngine().getLoopSnapshot(loopAt(1)).basePlaybackRate, kImportRate / 48000.0);
}

TEST_F(SampleRateChange, AFailureAnywhereKeepsTheSessionAtTheOldRateOnTheSameBuffers)
{
    juce::MemoryBlock before;
    processor->getStateInformation(before);
    const std::vector<double> positions = positionFrames();
    // Every large allocation of the change (those that start the engine) fails
    // in turn, until the change no longer meets one. Smaller ones would also
    // reach the JSON writer, whose values allocate while they are destroyed.
    bool failed = true;
    // skip rises by one each pass, so each pass arms the refusal with a larger count.
    for (int skip = 0; failed; ++skip)
    {
        SCOPED_TRACE("refused allocation " + std::to_string(skip));
        AllocationCounter::refuseOnceAbove(65536, skip);
        prepare(44100.0);
        // The loop continues only while this reports true; the first pass where it reports false
        // is a change that completed at 44.1 kHz.
        failed = AllocationCounter::disarmRefusal();
        if (!failed)
            break;
        ASSERT_EQ(processor->getEngineSampleRate(), 48000.0);
        expectBuffersKept();
        juce::MemoryBlock after;
        processor->getStateInformation(after);
        // Byte-for-byte equal state shows that the failed change left controls, positions and
        // audio as they were.
        ASSERT_TRUE(after == before);
        const std::vector<double> kept = positionFrames();
        for (std::size_t l = 0; l < 3; ++l)
            ASSERT_NEAR(kept[l], positions[l], 1e-3) << "loop " << l;
    }
    // The last pass completed the change, and it too had to keep every loop's buffer and audio.
    EXPECT_EQ(processor->getEngineSampleRate(), 44100.0);
    expectBuffersKept();
}

} // namespace
} // namespace tolv::test
