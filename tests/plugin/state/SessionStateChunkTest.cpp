/*
 * Round-trips a whole loop session through the state chunk on a real engine, with the test thread
 * doing the work a host would otherwise do. Session wraps the rig: flush drains control commands
 * and republishes both snapshot layers, and block runs one control step and one rendered block.
 * Building a session, encoding it and restoring it into a second session must reproduce the same
 * bytes, loop numbers, audio, settings, windows and play states. Other tests check that bad or
 * clashing loop records are handled one at a time, that an empty session restores to no loops, and
 * that post-roll audio past the reference span survives.
 */
#include "plugin/state/SessionStateChunk.h"
#include "tests/plugin/LoopSessionRig.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tolv::state
{
namespace
{

using test::LoopSessionRig;

// The rig's rate: the first test expects 1.5 s to give 72000 frames.
constexpr double kRate = LoopSessionRig::kRigRate;

// A session on a real engine with processing "suspended": the test thread
// runs blocks and flushes by hand.
struct Session : LoopSessionRig
{
    // The callback passed in runs flush, so the chunk code can publish pending state through the
    // same path the test uses.
    SessionStateChunk chunk{engine, loops, snapshots, runtime, {[this] { flush(); }, {}}};

    // Publishes the starting state, so the first encode or restore does not see empty snapshots.
    Session() { flush(); }

    // Order matters: commands are drained into the runtime first, so the control snapshot
    // published next already holds them, and the UI snapshots are published last from that state.
    void flush()
    {
        // The snapshot is marked dirty only when something was drained; otherwise it is
        // republished as it was.
        if (runtime.drainControlCommands(false))
            runtime.markControlStateSnapshotDirty();
        runtime.publishControlStateSnapshotFromRt();
        snapshots.publishSnapshots();
    }

    void block()
    {
        // The control step runs before rendering, so intents set since the last block reach the
        // engine within this block.
        controlStep();
        renderBlock();
    }

    // A loop whose samples tell where they sit: left i / frames, right the negative.
    VoiceHandle createCoded(std::uint8_t number, double seconds)
    {
        // Truncates: 1.5 s gives 72000 frames, 0.75 s gives 36000.
        const auto frames = static_cast<std::uint32_t>(seconds * kRate);
        // Per the argument order the preview fixture uses, the window is half the buffer long and
        // starts an eighth of the way in.
        const auto created = loops.createLoopWithBufferFrames(frames, seconds / 2, seconds / 8, number);
        EXPECT_TRUE(created.handle.has_value()) << created.error;
        LoopSlot* slot = loops.findLoopSlot(*created.handle);
        for (std::uint32_t i = 0; i < frames; ++i)
        {
            // Frame i of a 72000-frame loop holds i / 72000, so frame 24000 holds exactly 1/3. Any
            // shift or channel swap after a restore shows up as a wrong value.
            slot->bufferLeft[i] = static_cast<double>(i) / frames;
            slot->bufferRight[i] = -static_cast<double>(i) / frames;
        }
        // Flushes and renders once so the engine and the snapshots know the new loop before the
        // caller edits it.
        flush();
        block();
        return *created.handle;
    }

    // On failure the EXPECT records it and the returned bytes are whatever the encoder left.
    std::vector<std::uint8_t> encode()
    {
        std::vector<std::uint8_t> bytes;
        std::string error;
        EXPECT_TRUE(chunk.encodeStateChunkV2(bytes, error)) << error;
        return bytes;
    }

    // Returns false if either step fails; a decode failure never reaches apply.
    bool restore(const std::vector<std::uint8_t>& bytes)
    {
        StateChunkV2 decoded;
        std::string error;
        if (!decodeStateChunkV2(bytes.data(), bytes.size(), decoded, error))
            return false;
        return chunk.applyStateChunkV2(decoded);
    }

    // Loop numbers in slot order, as the tests compare them.
    std::vector<int> numbers() const
    {
        std::vector<int> result;
        for (const auto& slot : loops.slots())
            result.push_back(slot.loopNumber);
        return result;
    }
};

// Field by field first, so a difference says where it is.
void expectSameChunk(const std::vector<std::uint8_t>& actual, const std::vector<std::uint8_t>& expected)
{
    // Both buffers are decoded so a mismatch is reported by field and loop index before the raw
    // byte comparison.
    StateChunkV2 a;
    StateChunkV2 e;
    std::string error;
    ASSERT_TRUE(decodeStateChunkV2(actual.data(), actual.size(), a, error)) << error;
    ASSERT_TRUE(decodeStateChunkV2(expected.data(), expected.size(), e, error)) << error;
    EXPECT_EQ(a.controlJson, e.controlJson);
    ASSERT_EQ(a.loops.size(), e.loops.size());
    for (std::size_t i = 0; i < a.loops.size(); ++i)
    {
        const StateChunkLoopV2& x = a.loops[i];
        const StateChunkLoopV2& y = e.loops[i];
        // The nine integer fields are packed into one vector each, so a single failure message
        // shows every field side by side.
        EXPECT_EQ(std::vector<std::int32_t>({x.frames, x.sampleRate, x.recordingRate, x.loopStartFrame,
                                             x.loopEndFrame, x.referenceStartFrame, x.referenceEndFrame,
                                             x.loopNumber, x.playing}),
                  std::vector<std::int32_t>({y.frames, y.sampleRate, y.recordingRate, y.loopStartFrame,
                                             y.loopEndFrame, y.referenceStartFrame, y.referenceEndFrame,
                                             y.loopNumber, y.playing}))
            << "loop " << i;
        // Compared with == rather than EXPECT_EQ so a long sample vector is not printed.
        EXPECT_TRUE(x.samples == y.samples) << "loop " << i;
    }
}

// Two loops with audio, a moved window, edited settings, LFOs and the second one playing.
void buildSession(Session& session)
{
    // Loop 2 gets a 72000-frame buffer and loop 5 a 36000-frame one; the numbers are not
    // consecutive, so the restore has to keep them as stored.
    const VoiceHandle first = session.createCoded(2, 1.5);
    const VoiceHandle second = session.createCoded(5, 0.75);
    // Starts from the defaults for a fresh import and changes only the fields the test checks
    // after the restore.
    RuntimeLoopControlState edited = runtimeControlStateFromParams(ImportLoopParams{});
    edited.pan = 0.5;
    // An extreme value, so a restore that falls back to a default volume would fail the check.
    edited.volumeDb = -160.0;
    // Start 0.25 s and length 0.5 s: the restored window must be 0.25 to 0.75 s.
    edited.loopStartSeconds = 0.25;
    edited.loopLengthSeconds = 0.5;
    // Both pending flags are set along with the new start and length; the restore test expects the
    // window at 0.25 to 0.75 s.
    edited.windowStartPending = true;
    edited.windowLengthPending = true;
    edited.loopInputPercentByLoopNumber[4] = 60.0;
    edited.lfos[3] = ControlLfoSlot{true, true, -1.0, 1.0, 4.0, 0.25};
    // The edits go to the first loop only; the second loop keeps its defaults.
    session.runtime.intents().setRuntimeLoopControlState(first, edited);
    RuntimeGlobalControlState global = session.runtime.getRuntimeGlobalControlState();
    global.wetDb = -12.0;
    global.lfos[60] = ControlLfoSlot{true, true, 0.0, 0.5, 3.0, 0.0};
    session.runtime.intents().setRuntimeGlobalControlState(global);
    session.runtime.intents().setActiveControlLoop(second);
    // Two blocks so the queued intents are applied and the active loop is set before the play
    // command.
    session.block();
    session.block();
    // Only the second loop plays, so the restore must keep each loop's play state on its own.
    session.engine.commandLoop(second, Engine::LoopCommand::Play);
    session.block();
    session.flush();
    // As a recording leaves it: audio only inside the recorded span (a restore clears the rest).
    for (LoopSlot& slot : session.loops.slots())
    {
        const Engine::LoopSnapshot state = session.engine.getLoopSnapshot(slot.handle);
        // Span edges come from the engine's reference span in seconds, rounded to the nearest
        // frame.
        const auto start = static_cast<std::size_t>(std::llround(state.referenceStartSeconds * kRate));
        const auto end = static_cast<std::size_t>(std::llround(state.referenceEndSeconds * kRate));
        for (std::size_t i = 0; i < slot.bufferLeft.size(); ++i)
            if (i < start || i >= end)
                slot.bufferLeft[i] = slot.bufferRight[i] = 0.0;
    }
}

TEST(SessionStateChunk, ASessionComesBackWithTheSameBytes)
{
    Session original;
    buildSession(original);
    const std::vector<std::uint8_t> saved = original.encode();

    Session reopened;
    // This extra loop, numbered 1, must be gone after the restore, which the numbers check below
    // proves.
    reopened.createCoded(1, 0.5); // replaced by the restore
    ASSERT_TRUE(reopened.restore(saved));
    // Loop numbers are kept as stored, 2 then 5, not renumbered from 1.
    EXPECT_EQ(reopened.numbers(), (std::vector<int>{2, 5}));
    // One block lets the restored state reach the engine and snapshots before encoding again.
    reopened.block();
    const std::vector<std::uint8_t> again = reopened.encode();
    expectSameChunk(again, saved);
    // After the field-by-field check, the whole byte sequence must also match exactly.
    EXPECT_EQ(again, saved);
    const LoopSlot& first = reopened.loops.slots()[0];
    ASSERT_EQ(first.bufferLeft.size(), 72000u);
    // Samples are stored as float, so the restored value is 1/3 rounded to float and widened back,
    // not the original double.
    EXPECT_EQ(first.bufferLeft[24000], static_cast<double>(static_cast<float>(1.0 / 3.0)));
    EXPECT_EQ(first.bufferRight[35999], static_cast<double>(static_cast<float>(-35999.0 / 72000.0)));
    // Frame 35999 lies inside the recorded span and 36000 past it, so the zeroing done in
    // buildSession came back as zero.
    EXPECT_EQ(first.bufferRight[36000], 0.0);
    const auto settings = reopened.runtime.getRuntimeLoopControlState(first.handle);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->volumeDb, -160.0);
    EXPECT_EQ(settings->pan, 0.5);
    EXPECT_TRUE(settings->lfos[3].enabled);
    EXPECT_EQ(reopened.runtime.getRuntimeGlobalControlState().wetDb, -12.0);
    const auto window = reopened.engine.getLoopBoundaries(first.handle);
    // The edited start 0.25 s plus length 0.5 s, restored.
    EXPECT_NEAR(window.startSeconds, 0.25, 1e-9);
    EXPECT_NEAR(window.endSeconds, 0.75, 1e-9);
    // Another block, so the play states below are read after the engine has run with the restored
    // state.
    reopened.block();
    EXPECT_FALSE(reopened.engine.getLoopSnapshot(first.handle).playbackEnabled);
    // The second loop played when saved and plays again; the first did not and stays stopped.
    EXPECT_TRUE(reopened.engine.getLoopSnapshot(reopened.loops.slots()[1].handle).playbackEnabled);
    ASSERT_TRUE(reopened.runtime.getActiveControlLoop().has_value());
    EXPECT_TRUE(sameLoopHandle(*reopened.runtime.getActiveControlLoop(), reopened.loops.slots()[1].handle));
}

TEST(SessionStateChunk, RecordsWithoutOrWithClashingNumbersAndBadRecordsAreHandledOneByOne)
{
    StateChunkV2 chunk;
    chunk.version = 2;
    // Two records with no number and two sharing number 3; frames 4800 at 48000 Hz is 0.1 s.
    for (const std::int32_t number : {0, 0, 3, 3})
    {
        StateChunkLoopV2 record;
        record.frames = 4800;
        record.sampleRate = 48000;
        record.recordingRate = 48000;
        // The reference span is frames 480 to 4000, so the window is expected to clamp to 0.01 s
        // to 4000/48000 s.
        record.loopStartFrame = -20; // clamped into the recorded span
        record.loopEndFrame = 99999;
        record.referenceStartFrame = 480;
        record.referenceEndFrame = 4000;
        record.loopNumber = number;
        record.samples.assign(2 * 4800, 0.125f);
        chunk.loops.push_back(record);
    }
    // One sample short of 2 * 4800, so only this record is rejected.
    chunk.loops[1].samples.pop_back(); // dropped, the others restored

    Session session;
    ASSERT_TRUE(session.chunk.applyStateChunkV2(chunk));
    // Three records survive; missing and clashing numbers are replaced so the result is 1, 2, 3
    // with no zero and no duplicate.
    EXPECT_EQ(session.numbers(), (std::vector<int>{1, 2, 3}));
    const VoiceHandle first = session.loops.slots()[0].handle;
    const auto window = session.engine.getLoopBoundaries(first);
    // The start of -20 frames clamps to the reference start: 480 / 48000 = 0.01 s.
    EXPECT_NEAR(window.startSeconds, 0.01, 1e-9);
    EXPECT_NEAR(window.endSeconds, 4000.0 / 48000.0, 1e-9);
    // No control JSON: the restored windows stay through the next ticks.
    session.block();
    session.block();
    EXPECT_NEAR(session.engine.getLoopBoundaries(first).endSeconds, 4000.0 / 48000.0, 1e-9);
    // Frame 1000 lies inside the 480 to 4000 span and keeps the stored 0.125.
    EXPECT_EQ(session.loops.slots()[0].bufferLeft[1000], 0.125);
    // Audio outside the reference span came with the chunk: it is kept, not cleared.
    EXPECT_EQ(session.loops.slots()[0].bufferLeft[100], 0.125);
}

TEST(SessionStateChunk, AnEmptySessionSavesNoLoopsAndRestoresToNone)
{
    Session empty;
    // With no loops, the saved chunk carries no loop records.
    const std::vector<std::uint8_t> saved = empty.encode();
    Session other;
    other.createCoded(1, 0.5);
    // Restoring the empty chunk removes the loop created just before.
    ASSERT_TRUE(other.restore(saved));
    EXPECT_TRUE(other.loops.slots().empty());
}

// Material a recording leaves past its reference span (the post-roll) is in
// the chunk; after a restore, widening the window must keep it as it would
// have before the save, not clear it as never recorded.
TEST(SessionStateChunk, PostRollAudioPastTheReferenceSpanSurvivesARestore)
{
    Session s;
    // A 2 s loop numbered 1, given a 0.1 s post-roll before recording starts.
    const VoiceHandle loop = s.createCoded(1, 2.0);
    s.engine.setPostRollDurationSeconds(loop, 0.1);
    // Constant input of 0.3, so recorded frames are told apart from the coded audio by value.
    std::fill(s.in.begin(), s.in.end(), 0.3);
    s.engine.commandLoop(loop, Engine::LoopCommand::Record);
    for (int i = 0; i < 260; ++i)
        s.block();
    s.engine.commandLoop(loop, Engine::LoopCommand::StopRecording);
    // The extra blocks after the stop let the post-roll be written past the reference span.
    for (int i = 0; i < 40; ++i)
        s.block();
    // Input is silenced before the capture, so later blocks feed no more 0.3.
    std::fill(s.in.begin(), s.in.end(), 0.0);

    const auto before = s.engine.captureLoopExport(loop);
    const Engine::LoopSnapshot reference = s.engine.getLoopSnapshot(loop);
    ASSERT_TRUE(before.status.ok());
    const auto referenceEnd = static_cast<std::uint32_t>(std::lround(reference.referenceEndSeconds * kRate));
    // Requires more than 100 frames past the reference end, so the check below does not pass on an
    // empty range.
    ASSERT_GT(before.value.recordedEndFrame, referenceEnd + 100) << "no post-roll was written";

    // Saves and restores into the same session, which replaces the loop; the restored one is read
    // from the first slot.
    ASSERT_TRUE(s.restore(s.encode()));
    const VoiceHandle restored = s.loops.slots().at(0).handle;
    s.block();
    // Widens the window to the whole 2 s buffer, which exposes the frames past the reference end.
    s.engine.setLoopBoundaries(restored, 0.0, 2.0);
    s.block();

    const LoopSlot& slot = s.loops.slots().at(0);
    // Compared as float because the chunk stores samples as float, so doubles would differ by
    // rounding.
    for (std::uint32_t f = referenceEnd; f < before.value.recordedEndFrame; ++f)
        ASSERT_EQ(static_cast<float>(slot.bufferLeft[f]), static_cast<float>(before.value.left[f]))
            << "post-roll frame " << f << " of " << referenceEnd << ".." << before.value.recordedEndFrame;
}

} // namespace
} // namespace tolv::state
