/*
 * Checks that the reverb defaults in kGlobalDefaults appear in a fresh processor's UI snapshot and
 * runtime control state. It also checks that they survive an unrelated global edit and a
 * replace-all restore, and that they still give a reverb tail well above a muted baseline. The
 * tail is measured by playing noise from the first loop into the reverb, stopping the loop and
 * taking the RMS some blocks later. Two further tests push out-of-range values through the global
 * and loop UI setters and read back the clamped snapshot. The loop test also reads the window from
 * the engine and checks that clearing the state removes the snapshot.
 */
#include "ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tolv::test
{
namespace
{

// Compares every reverb field and the wet level; the when label names the stage in any failure
// message.
void expectDefaultReverb(const GlobalUiSnapshot& s, const char* when)
{
    const GlobalUiSnapshot& d = kGlobalDefaults;
    EXPECT_DOUBLE_EQ(s.reverbPredelayMs, d.reverbPredelayMs) << when;
    EXPECT_DOUBLE_EQ(s.reverbInputAmountPercent, d.reverbInputAmountPercent) << when;
    EXPECT_DOUBLE_EQ(s.reverbInputLowpassHz, d.reverbInputLowpassHz) << when;
    EXPECT_DOUBLE_EQ(s.reverbInputHighpassHz, d.reverbInputHighpassHz) << when;
    EXPECT_DOUBLE_EQ(s.reverbDampingHz, d.reverbDampingHz) << when;
    EXPECT_DOUBLE_EQ(s.reverbModFrequencyHz, d.reverbModFrequencyHz) << when;
    EXPECT_DOUBLE_EQ(s.reverbModDepthMs, d.reverbModDepthMs) << when;
    EXPECT_DOUBLE_EQ(s.reverbShimmerPercent, d.reverbShimmerPercent) << when;
    EXPECT_DOUBLE_EQ(s.wetDb, d.wetDb) << when;
}

// The runtime state holds these values as optionals; only three of them are compared against the
// same table.
void expectDefaultReverb(const RuntimeGlobalControlState& s, const char* when)
{
    ASSERT_TRUE(s.reverbInputAmountPercent.has_value()) << when;
    EXPECT_DOUBLE_EQ(*s.reverbInputAmountPercent, kGlobalDefaults.reverbInputAmountPercent) << when;
    EXPECT_DOUBLE_EQ(*s.reverbPredelayMs, kGlobalDefaults.reverbPredelayMs) << when;
    EXPECT_DOUBLE_EQ(*s.reverbDampingHz, kGlobalDefaults.reverbDampingHz) << when;
}

// RMS of the output a while after the only loop, sending everything to the
// reverb, stopped: nothing but the reverb's tail.
double reverbTail(TOLVProcessor& processor)
{
    const auto loop = processor.getLoops().front().handle;
    // getLoops gives const access, so the cast lets the test write the loop's audio buffer
    // directly.
    auto& slot = const_cast<LoopSlot&>(processor.getLoops().front());
    // A fixed seed gives every processor the same noise, with each sample in [-0.5, 0.5).
    juce::Random random(3);
    for (std::size_t i = 0; i < slot.bufferLeft.size(); ++i)
        slot.bufferLeft[i] = slot.bufferRight[i] = random.nextFloat() - 0.5f;
    ImportLoopParams params = importLoopParamsFromSnapshot(*processor.getLoopUiSnapshot(loop));
    // A send of 1.0 routes the whole loop into the reverb bus.
    params.sendBus1 = 1.0;
    setLoopSettings(processor, loop, params);
    processor.getEngine().commandLoop(loop, Engine::LoopCommand::Play);
    // 50 blocks of 480 frames play, then 30 more after the stop let the loop itself fall silent
    // before anything is measured.
    for (int i = 0; i < 50; ++i)
        renderProcessorBlock(processor, 480);
    processor.getEngine().commandLoop(loop, Engine::LoopCommand::Stop);
    for (int i = 0; i < 30; ++i)
        renderProcessorBlock(processor, 480);
    double energy = 0.0;
    for (int i = 0; i < 20; ++i)
    {
        const auto out = renderProcessorBlock(processor, 480);
        for (int n = 0; n < 480; ++n)
            energy += out.getSample(0, n) * out.getSample(0, n);
    }
    // Mean square over the 20 × 480 = 9600 left-channel samples, then its root.
    return std::sqrt(energy / (20 * 480));
}

TEST(GlobalDefaults, OneTableForTheEngineTheSnapshotsAndEveryReader)
{
    // A muted reverb (input 0 %) leaves only what the stopped loop still plays out.
    auto muted = makePreparedProcessor();
    RuntimeGlobalControlState global = muted->getRuntimeGlobalControlState();
    global.reverbInputAmountPercent = 0.0;
    muted->setRuntimeGlobalControlState(global);
    renderProcessorBlock(*muted, 64);
    // Five times the muted tail is the bar each later tail must clear, so a reverb at its defaults
    // has to be clearly louder than the dry leftovers.
    const double audible = 5.0 * reverbTail(*muted);

    auto fresh = makePreparedProcessor();
    expectDefaultReverb(fresh->getGlobalUiSnapshot(), "fresh");
    expectDefaultReverb(fresh->getRuntimeGlobalControlState(), "fresh");
    EXPECT_GT(reverbTail(*fresh), audible) << "fresh";

    // One global edit, built the way the footer builds it: from what the processor reports.
    auto edited = makePreparedProcessor();
    // Starting from the reported state means dryDb is the only field that differs from the
    // defaults.
    global = edited->getRuntimeGlobalControlState();
    global.dryDb = -12.0;
    edited->setRuntimeGlobalControlState(global);
    renderProcessorBlock(*edited, 64);
    EXPECT_DOUBLE_EQ(edited->getGlobalUiSnapshot().dryDb, -12.0);
    expectDefaultReverb(edited->getGlobalUiSnapshot(), "after an edit");
    EXPECT_GT(reverbTail(*edited), audible) << "after an edit";

    // A restore replaces everything with what another instance published.
    auto restored = makePreparedProcessor();
    // The fresh processor's runtime globals are queued, the flush runs while processing is
    // suspended, and one block is rendered before anything is read back.
    restored->enqueueReplaceAllControlState(std::nullopt, fresh->getRuntimeGlobalControlState(), {});
    restored->suspendProcessing(true);
    restored->flushControlStateForSerializationOrSuspendedMutation();
    restored->suspendProcessing(false);
    renderProcessorBlock(*restored, 64);
    expectDefaultReverb(restored->getGlobalUiSnapshot(), "after a round trip");
    expectDefaultReverb(restored->getRuntimeGlobalControlState(), "after a round trip");
    EXPECT_GT(reverbTail(*restored), audible) << "after a round trip";

}

TEST(GlobalDefaults, ClampsOfTheGlobalSnapshot)
{
    auto processor = makePreparedProcessor();
    struct Case
    {
        double bpm, threshold;
        double storedBpm, storedThreshold;
    };
    // Each case gives inputs, then stored values: 0.4 BPM rises to 1 and -200 dB to -120; 400 BPM
    // falls to 300 and +5 dB to 0; 120.5 BPM is stored as 120 and -30 dB is kept.
    for (const Case c : {Case{0.4, -200.0, 1.0, -120.0}, Case{400.0, 5.0, 300.0, 0.0}, Case{120.5, -30.0, 120.0, -30.0}})
    {
        // A new state on each pass, so fields other than these two stay at their defaults.
        RuntimeGlobalUiState state;
        state.quantizeBpm = c.bpm;
        state.recordThresholdDb = c.threshold;
        processor->setRuntimeGlobalUiState(state);
        EXPECT_DOUBLE_EQ(processor->getGlobalUiSnapshot().quantizeBpm, c.storedBpm) << c.bpm;
        EXPECT_DOUBLE_EQ(processor->getGlobalUiSnapshot().recordThresholdDb, c.storedThreshold) << c.threshold;
    }
}

TEST(LoopUiSnapshots, ClampsAndTheLiveWindow)
{
    auto processor = makePreparedProcessor();
    const auto loop = processor->getLoops().front().handle;
    RuntimeLoopUiState state;
    // Channel mode 25 is stored as 17, both in the snapshot and on the loop slot itself.
    state.midiChannelMode = 25;
    state.volumeDb = -std::numeric_limits<double>::infinity();
    state.bufferKeepFilterCutoffHz = 5.0;
    processor->setRuntimeLoopUiState(loop, state);
    const auto snapshot = processor->getLoopUiSnapshot(loop);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->midiChannelMode, 17);
    EXPECT_EQ(processor->getLoops().front().midiChannelMode, 17);
    EXPECT_DOUBLE_EQ(snapshot->volumeDb, kLoopVolumeSilentFloorDb);
    EXPECT_DOUBLE_EQ(snapshot->bufferKeepFilterCutoffHz, clampRecordKeepFilterCutoffHz(5.0));
    // The window read from the engine.
    EXPECT_DOUBLE_EQ(snapshot->loopStartSeconds, 10.0);
    EXPECT_DOUBLE_EQ(snapshot->loopLengthSeconds, 60.0);
    processor->clearRuntimeLoopUiState(loop);
    EXPECT_FALSE(processor->getLoopUiSnapshot(loop).has_value());
}

} // namespace
} // namespace tolv::test
