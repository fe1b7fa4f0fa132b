/*
 * Tests NoteHeadBank, which renders one head per MIDI note from a loop buffer. It covers per-note
 * envelopes (attack, decay, sustain, release), retriggering, start positions by mode, random start
 * offsets from a 32-bit LCG, per-note read rates, and that rendering a run equals rendering it
 * frame by frame. BankRig owns two channel vectors and a LoopBufferState that points into them.
 * With every sample 1.0, the left output is the envelope level itself. Tests call noteOn and
 * noteOff between render calls and then inspect the fields of head(note).
 */
#include "engine/voice/NoteHeadBank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{

using namespace tolv;

// A power of two, so that frame times and stage lengths add up exactly.
constexpr double kRate = 1024.0;
// 1/1024 is exact in binary, so a time of 4 * kFrame lasts exactly four frames.
constexpr double kFrame = 1.0 / kRate;

// A bank over a constant buffer: its output is the envelope level itself.
struct BankRig
{
    explicit BankRig(double value = 1.0, std::uint32_t frames = 4096, std::uint32_t loopStart = 0,
                     std::uint32_t loopEnd = 4096)
        : left(frames, value), right(frames, value)
    {
        // buffer holds raw pointers into this rig's own vectors, so a copied rig, or one whose
        // vectors were resized, would read the wrong memory.
        buffer.left = left.data();
        buffer.right = right.data();
        buffer.bufferFrames = frames;
        buffer.loopStartFrame = loopStart;
        buffer.loopEndFrame = loopEnd;
        bank.setTiming(kRate, 0.0);
    }

    NoteHeadBank::StartSource source(bool atPlayhead = false, double transportRate = 1.0,
                                     double transportPhase = 0.0) const
    {
        NoteHeadBank::StartSource s;
        s.atPlayhead = atPlayhead;
        s.transportRate = transportRate;
        s.transportPhase = transportPhase;
        // Loop bounds are taken from the buffer, and startPercent keeps the struct default, at
        // which the start-position test expects no random number to be drawn.
        s.loopStart = buffer.loopStartFrame;
        s.loopEnd = buffer.loopEndFrame;
        return s;
    }

    void noteOn(std::uint8_t note) { bank.noteOn(note, source(), randomState); }

    // The left output of n frames, one render call per frame or one for all.
    std::vector<double> render(std::uint32_t n, double rate = 1.0, bool frameByFrame = false)
    {
        std::vector<double> outLeft(n, 0.0), outRight(n, 0.0);
        const std::vector<double> rates(n, rate);
        // Frame by frame calls render with a count of 1 each time, so a test can compare it with
        // one call over all n frames. The right channel is rendered but not returned.
        if (frameByFrame)
            for (std::uint32_t i = 0; i < n; ++i)
                bank.render(buffer, &rates[i], &outLeft[i], &outRight[i], 1);
        else
            bank.render(buffer, rates.data(), outLeft.data(), outRight.data(), n);
        return outLeft;
    }

    std::vector<double> left, right;
    LoopBufferState buffer;
    NoteHeadBank bank;
    std::uint32_t randomState = 1;
};

struct EnvelopeCase
{
    const char* name;
    // Given as attack seconds, decay seconds, sustain level and release seconds.
    NoteEnvelopeTimes times;
    // Frames held before the note-off (none when negative).
    int noteOffAfter;
    // Expected left output, one entry per rendered frame.
    std::vector<double> levels;
};

TEST(NoteHeadEnvelope, StagesFollowTheTimesFrameByFrame)
{
    // Worked levels. A four-frame attack rises by 0.25 per frame. A two-frame decay from 1 to 0.5
    // falls by 0.25. A four-frame release from 0.5 falls by 0.125. Zero attack and decay give 1 on
    // the first frame and then the sustain level.
    const EnvelopeCase cases[] = {
        {"instant attack and decay", {0.0, 0.0, 0.5, 0.0}, -1, {1.0, 0.5, 0.5, 0.5}},
        {"linear attack then decay to sustain",
         {4 * kFrame, 2 * kFrame, 0.5, 0.0},
         -1,
         {0.25, 0.5, 0.75, 1.0, 0.75, 0.5, 0.5, 0.5}},
        {"release from sustain", {0.0, 0.0, 0.5, 4 * kFrame}, 2, {1.0, 0.5, 0.375, 0.25, 0.125, 0.0, 0.0}},
        {"release 0 silences on the next frame", {0.0, 0.0, 0.8, 0.0}, 3, {1.0, 0.8, 0.8, 0.0, 0.0}},
        {"release during the attack starts from its level",
         {4 * kFrame, 0.0, 1.0, 2 * kFrame},
         2,
         {0.25, 0.5, 0.25, 0.0, 0.0}},
    };
    for (const EnvelopeCase& c : cases)
    {
        BankRig rig;
        rig.bank.setEnvelope(c.times);
        rig.noteOn(60);
        std::vector<double> levels;
        for (std::size_t i = 0; i < c.levels.size(); ++i)
        {
            // The note-off comes before frame i is rendered, so with noteOffAfter 2 frames 0 and 1
            // are still held.
            if (static_cast<int>(i) == c.noteOffAfter)
                rig.bank.noteOff(60);
            levels.push_back(rig.render(1)[0]);
        }
        for (std::size_t i = 0; i < c.levels.size(); ++i)
            EXPECT_NEAR(levels[i], c.levels[i], 1e-12) << c.name << " frame " << i;
        if (c.noteOffAfter >= 0)
        {
            // Every case with a note-off runs until its release has ended, so the bank must be
            // empty again.
            EXPECT_TRUE(rig.bank.isEmpty()) << c.name;
            EXPECT_FALSE(rig.bank.head(60).active) << c.name;
        }
    }
}

TEST(NoteHeadEnvelope, SustainFollowsAParameterChangeAtOnce)
{
    BankRig rig;
    rig.bank.setEnvelope({0.0, 0.0, 0.5, 0.0});
    rig.noteOn(60);
    rig.render(3);
    // The sustain level is read live: 0.25 shows on the very next frame, without a ramp.
    rig.bank.setEnvelope({0.0, 0.0, 0.25, 0.0});
    EXPECT_DOUBLE_EQ(rig.render(1)[0], 0.25);
}

TEST(NoteHeadEnvelope, StagesMapToHeadStates)
{
    EXPECT_EQ(noteStageToHeadState(NoteEnvelopeStage::Idle), HeadState::Stopped);
    EXPECT_EQ(noteStageToHeadState(NoteEnvelopeStage::Attack), HeadState::FadeIn);
    EXPECT_EQ(noteStageToHeadState(NoteEnvelopeStage::Decay), HeadState::Playing);
    EXPECT_EQ(noteStageToHeadState(NoteEnvelopeStage::Sustain), HeadState::Playing);
    EXPECT_EQ(noteStageToHeadState(NoteEnvelopeStage::Release), HeadState::FadeOut);
}

TEST(NoteHeadBank, RetriggerRestartsTheAttackFromTheLevelWithoutMoving)
{
    BankRig rig;
    rig.bank.setEnvelope({8 * kFrame, 0.0, 1.0, 8 * kFrame});
    rig.noteOn(60);
    rig.render(4);
    rig.bank.noteOff(60);
    rig.render(2); // released from 0.5 to 0.375
    // Kept to show that retriggering restarts the envelope but not the read position.
    const double phase = rig.bank.head(60).phase;
    rig.noteOn(60);
    EXPECT_EQ(rig.bank.head(60).stage, NoteEnvelopeStage::Attack);
    EXPECT_DOUBLE_EQ(rig.bank.head(60).phase, phase);
    // The retrigger reuses the note's head rather than adding a second one.
    EXPECT_EQ(rig.bank.soundingCount(), 1u);
    // From 0.375 towards 1 in eight frames: no jump in level.
    EXPECT_NEAR(rig.render(1)[0], 0.375 + 0.625 / 8.0, 1e-12);
}

TEST(NoteHeadBank, NoteOffLeavesSilentAndReleasingNotesAlone)
{
    BankRig rig;
    rig.bank.setEnvelope({0.0, 0.0, 1.0, 8 * kFrame});
    // A note-off for a note never played creates nothing.
    rig.bank.noteOff(61);
    EXPECT_TRUE(rig.bank.isEmpty());
    rig.noteOn(60);
    rig.render(2);
    rig.bank.noteOff(60);
    rig.render(4);
    const double elapsed = rig.bank.head(60).stageElapsedSeconds;
    // A second note-off during release must not restart the stage clock.
    rig.bank.noteOff(60);
    EXPECT_DOUBLE_EQ(rig.bank.head(60).stageElapsedSeconds, elapsed);
    // The release falls 1/8 of the level per frame from 1, so after five release frames the level
    // is 3/8.
    EXPECT_NEAR(rig.render(1)[0], 3.0 / 8.0, 1e-12);
}

TEST(NoteHeadBank, StartPositionsFollowTheMode)
{
    BankRig rig(1.0, 4096, 1000, 3000);
    std::uint32_t state = 1;
    // From the loop start, or its end when the transport runs backwards.
    rig.bank.noteOn(60, rig.source(false, 1.0), state);
    rig.bank.noteOn(61, rig.source(false, -1.0), state);
    EXPECT_DOUBLE_EQ(rig.bank.head(60).phase, 1000.0);
    EXPECT_DOUBLE_EQ(rig.bank.head(61).phase, 3000.0);
    EXPECT_EQ(state, 1u) << "no random offset drawn at 0 %";

    // At the playhead: the transport's phase reduced into the loop while no
    // note has played, then where the last rendered note is.
    BankRig playhead(1.0, 4096, 1000, 3000);
    playhead.bank.noteOn(60, playhead.source(true, 1.0, 3500.0), state);
    // 3500 reduced into the 2000-frame loop from 1000 gives 1500.
    EXPECT_DOUBLE_EQ(playhead.bank.head(60).phase, 1500.0);
    playhead.render(100, 1.0);
    EXPECT_TRUE(playhead.bank.hasAnchor());
    playhead.bank.noteOn(72, playhead.source(true, 1.0, 1200.0), state);
    // The new note starts where note 60 now is, 1500 + 100 frames at rate 1 = 1600, ignoring the
    // transport phase 1200.
    EXPECT_DOUBLE_EQ(playhead.bank.head(72).phase, 1600.0);

    // Clearing forgets the anchor.
    playhead.bank.clearAll();
    EXPECT_FALSE(playhead.bank.hasAnchor());
    playhead.bank.noteOn(60, playhead.source(true, 1.0, 1200.0), state);
    // With no anchor, the transport phase 1200 is used; it already lies inside the loop.
    EXPECT_DOUBLE_EQ(playhead.bank.head(60).phase, 1200.0);
}

TEST(NoteHeadBank, RandomOffsetsUseTheLcgOverTheLoopLength)
{
    std::uint32_t state = 1;
    // 1 * 1664525 + 1013904223.
    const double first = NoteHeadBank::randomPercentUpTo(100.0, state);
    EXPECT_EQ(state, 1015568748u);
    // The draw is the new state over 2^32 - 1, scaled by percent / 100: at 100 % it is exactly
    // that ratio.
    EXPECT_DOUBLE_EQ(first, 1015568748.0 / 4294967295.0);
    // Wraps in 32 bits.
    state = 0xFFFFFFFFu;
    NoteHeadBank::randomPercentUpTo(50.0, state);
    EXPECT_EQ(state, static_cast<std::uint32_t>(0xFFFFFFFFull * 1664525ull + 1013904223ull));

    // With 50 % notes start up to half a loop after its start.
    BankRig rig(1.0, 4096, 1000, 3000);
    std::uint32_t seeded = 1;
    NoteHeadBank::StartSource source = rig.source();
    source.startPercent = 50.0;
    double lowest = 1e9, highest = -1e9;
    for (std::uint8_t note = 0; note < 128; ++note)
    {
        std::uint32_t expectedState = seeded;
        // The draw is computed on a copy of the state, so noteOn must advance the rig's state by
        // exactly one LCG step. The offset is the draw times the 2000-frame loop length; at 50 %
        // it is at most 1000 frames.
        const double offset = NoteHeadBank::randomPercentUpTo(50.0, expectedState) * 2000.0;
        rig.bank.noteOn(note, source, seeded);
        EXPECT_EQ(seeded, expectedState);
        EXPECT_DOUBLE_EQ(rig.bank.head(note).phase, 1000.0 + offset);
        lowest = std::min(lowest, rig.bank.head(note).phase);
        highest = std::max(highest, rig.bank.head(note).phase);
    }
    EXPECT_GE(lowest, 1000.0);
    EXPECT_LE(highest, 2000.0);
    // 128 draws should cover most of the 1000-frame range.
    EXPECT_GT(highest - lowest, 800.0) << "offsets spread over the range";
}

// Rendering head by head over a run must give what frame by frame gives:
// the same sum, the same notes finishing, the same anchor.
TEST(NoteHeadBank, ARunEqualsItsFramesOneByOne)
{
    // Loop from 100 to 900 over a buffer filled below with sines, so outputs depend on read
    // positions.
    BankRig byRun(0.0, 4096, 100, 900), byFrame(0.0, 4096, 100, 900);
    for (BankRig* rig : {&byRun, &byFrame})
    {
        for (std::uint32_t i = 0; i < 4096; ++i)
        {
            rig->left[i] = std::sin(0.05 * i);
            rig->right[i] = std::cos(0.07 * i);
        }
        rig->bank.setTiming(kRate, 16 * kFrame);
        // Attack 40, decay 30, sustain 0.6 and release 50 frames.
        rig->bank.setEnvelope({40 * kFrame, 30 * kFrame, 0.6, 50 * kFrame});
        for (const std::uint8_t note : {60, 72, 41, 90, 127, 0})
            rig->bank.noteOn(note, rig->source(true, 1.0, 500.0), rig->randomState);
        // Twenty frames forward at 0.9, frame by frame only for byFrame, so both banks reach the
        // reverse run from the same state by different paths.
        rig->render(20, 0.9, rig == &byFrame);
        rig->bank.noteOff(72);
        // Both 50-frame releases end within the next 600 frames, leaving four of the six notes
        // sounding.
        rig->bank.noteOff(0);
    }
    // At -0.9 for 600 frames, the heads cross the loop start repeatedly, so the wrap is exercised
    // in both paths.
    const std::vector<double> run = byRun.render(600, -0.9, false);
    const std::vector<double> frames = byFrame.render(600, -0.9, true);
    for (std::size_t k = 0; k < run.size(); ++k)
        ASSERT_NEAR(run[k], frames[k], 1e-12) << k;
    EXPECT_EQ(byRun.bank.soundingCount(), 4u);
    EXPECT_EQ(byFrame.bank.soundingCount(), 4u);
    EXPECT_DOUBLE_EQ(byRun.bank.anchorPhase(), byFrame.bank.anchorPhase());
    // Every note's phase is compared, active or not.
    for (int note = 0; note < 128; ++note)
        EXPECT_DOUBLE_EQ(byRun.bank.head(static_cast<std::uint8_t>(note)).phase,
                         byFrame.bank.head(static_cast<std::uint8_t>(note)).phase);
}

TEST(NoteHeadBank, ReadsAtTheNotesRateFactorTimesTheRate)
{
    // A ramp: each output sample is the read position.
    BankRig rig(0.0, 4096, 0, 4096);
    for (std::uint32_t i = 0; i < 4096; ++i)
        rig.left[i] = rig.right[i] = i;
    struct Case
    {
        std::uint8_t note;
        double rate;
        double perFrame;
    } cases[] = {{72, 1.0, 2.0},
                 {48, 1.0, 0.5},
                 {60, 0.5, 0.5},
                 {84, 1.5, 4.0 /* clamped */},
                 {67, 1.0, std::exp2(7.0 / 12.0)}};
    for (const Case& c : cases)
    {
        rig.bank.clearAll();
        rig.bank.noteOn(c.note, rig.source(false, 1.0), rig.randomState);
        const std::vector<double> out = rig.render(200, c.rate);
        // The Hermite read of a ramp is the position (away from the buffer's wrap).
        for (std::uint32_t k = 2; k < 200; ++k)
            ASSERT_NEAR(out[k], k * c.perFrame, 1e-9) << int(c.note) << " at " << c.rate;
    }
    // With the loop at rate -1, note 72 runs backwards at -2 from the loop end.
    rig.bank.clearAll();
    rig.bank.noteOn(72, rig.source(false, -1.0), rig.randomState);
    rig.render(10, -1.0);
    // Ten frames at 2 per frame back from the loop end 4096.
    EXPECT_DOUBLE_EQ(rig.bank.head(72).phase, 4096.0 - 20.0);
}

} // namespace
