/*
 * Tests notes played on a Voice through VoiceRig. fillSine writes a sine of known period count
 * across the loop region, and measuredFrequency recovers pitch from the output's zero crossings.
 * Other tests check that seam crossfades remove clicks, through measureSeams, and how long a
 * crossfade lasts. They also cover release timing, that 128 busy notes allocate nothing, and
 * argument and lifecycle errors. Loop constants place a one-second region at 48 kHz inside a
 * longer buffer.
 */
#include "SeamClickDetector.h"
#include "VoiceTestSupport.h"
#include "plugin/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{

using namespace tolv;
using tolv::test::AllocationCounter;
using tolv::testing::kPi;
using tolv::testing::VoiceRig;

constexpr double kRate = 48000.0;
constexpr std::uint32_t kLoopStart = 12000;
constexpr std::uint32_t kLoopLength = 48000;
// The region covers frames 12000 to 60000.
constexpr std::uint32_t kLoopEnd = kLoopStart + kLoopLength;

// A stopped loop whose region holds periods of a sine; the sine goes on
// past both ends, as a recording's pre- and post-roll would.
void fillSine(VoiceRig& rig, double periodsPerLoop, double amplitude = 0.5, double startPhase = 0.0)
{
    for (std::uint32_t i = 0; i < rig.left.size(); ++i)
    {
        // The phase is taken from the loop start, so a whole periodsPerLoop closes smoothly at the
        // loop end. A fractional count such as 440.5 leaves the two ends out of step.
        const double v =
            amplitude * std::sin(startPhase + 2.0 * kPi * periodsPerLoop *
                                                  (static_cast<double>(i) - kLoopStart) / kLoopLength);
        rig.left[i] = v;
        rig.right[i] = v;
    }
}

// Frequency from the rising zero crossings of output[from, to), interpolated.
double measuredFrequency(const std::vector<double>& output, std::size_t from, std::size_t to)
{
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i)
    {
        if (output[i - 1] < 0.0 && output[i] >= 0.0)
        {
            // Linear interpolation of the crossing point: values -0.1 then 0.3 put the crossing at
            // (i - 1) + 0.25.
            const double at = (i - 1) + output[i - 1] / (output[i - 1] - output[i]);
            if (first < 0.0)
                first = at;
            last = at;
            ++crossings;
        }
    }
    // The crossings span crossings - 1 periods; with fewer than two crossings it returns 0.
    return crossings > 1 ? (crossings - 1) * kRate / (last - first) : 0.0;
}

TEST(VoiceNotes, AHeldNoteSoundsAtItsPitchTimesTheLoopRate)
{
    // 480 Hz in the loop.
    struct Case
    {
        std::uint8_t note;
        double loopRate;
        double hz;
    } cases[] = {{60, 1.0, 480.0},  {72, 1.0, 960.0}, {48, 1.0, 240.0},
                 {72, -1.0, 960.0}, {60, 0.5, 240.0}, {67, 1.0, 480.0 * std::exp2(7.0 / 12.0)}};
    for (const Case& c : cases)
    {
        VoiceRig rig(kLoopEnd + 1000, kLoopStart, kLoopEnd, 0.01);
        fillSine(rig, 480.0);
        rig.voice.setPlaybackRate(c.loopRate);
        rig.run(256); // the stopped transport takes the rate
        ASSERT_TRUE(rig.voice.noteOn(c.note, 100).ok());
        rig.run(kLoopLength);
        // Measurement starts at frame 4096, after the note's onset.
        const double hz = measuredFrequency(rig.outputLeft, 4096, rig.outputLeft.size());
        EXPECT_NEAR(hz, c.hz, 0.001 * c.hz) << "note " << int(c.note) << " at rate " << c.loopRate;
        // A peak above 0.2 shows the note actually sounds, not only that the crossings come at the
        // right rate.
        EXPECT_GT(*std::max_element(rig.outputLeft.begin() + 4096, rig.outputLeft.end()), 0.2);
    }
}

TEST(VoiceNotes, NotesAddToAPlayingTransport)
{
    VoiceRig rig(kLoopEnd + 1000, kLoopStart, kLoopEnd, 0.01);
    fillSine(rig, 480.0);
    rig.voice.cutToPositionAndRate(kLoopStart / kRate, 1.0);
    rig.voice.setPlaybackEnabled(true);
    rig.run(4096);
    const double transportAlone = rig.outputLeft.back();
    // In LoopStart mode the note starts where the transport started, so both
    // read the same frames: the note doubles the output.
    VoiceRig both(kLoopEnd + 1000, kLoopStart, kLoopEnd, 0.01);
    fillSine(both, 480.0);
    both.voice.cutToPositionAndRate(kLoopStart / kRate, 1.0);
    both.voice.setPlaybackEnabled(true);
    ASSERT_TRUE(both.voice.noteOn(60, 1).ok());
    both.run(4096);
    // Both heads must sit at the same phase for the doubling to hold.
    EXPECT_DOUBLE_EQ(both.voice.noteHeads().head(60).phase, both.voice.coreTransport().activeHeadPhase());
    // The tape stage after the sum is not quite linear.
    EXPECT_NEAR(both.outputLeft.back() / transportAlone, 2.0, 0.15);
}

// A note crossing the loop end with and without a crossfade: a cosine of
// 440.5 periods per loop, so a hard seam jumps from -1 to 1.
TEST(VoiceNotes, SeamCrossfadeLeavesNoClick)
{
    for (const std::uint8_t note : {60, 72, 67, 53})
    {
        for (const double crossfade : {0.02, 0.0})
        {
            VoiceRig rig(kLoopEnd + 1000, kLoopStart, kLoopEnd, crossfade);
            // Amplitude 0.5 makes the hard seam a step of 1.0. A normal step at rate 1 is about
            // 0.5 · 2π · 440.5 / 48000 ≈ 0.029.
            fillSine(rig, 440.5, 0.5, kPi / 2.0);
            ASSERT_TRUE(rig.voice.noteOn(note, 100).ok());
            const double factor = NoteHeadBank::rateFactorForNote(note);
            // Notes start at the loop start and reach the loop end every kLoopLength / factor
            // output frames. Running 3.5 loops lets three seams fall inside the capture.
            rig.run(static_cast<std::uint64_t>(3.5 * kLoopLength / factor));
            std::vector<std::uint64_t> seams;
            for (int n = 1; n <= 3; ++n)
                seams.push_back(static_cast<std::uint64_t>(std::ceil(n * kLoopLength / factor)));
            const tolv::testing::SeamReport report =
                tolv::testing::measureSeams(rig.outputLeft, rig.outputRight, seams, 100, 2000);
            EXPECT_EQ(report.wraps, 3u);
            const char* label = crossfade > 0.0 ? "crossfaded" : "hard";
            if (crossfade > 0.0)
            {
                // Crossfaded seams must stay within 1.5 times the normal largest step. Hard seams
                // must exceed 3 times it, which shows the detector can see a click.
                EXPECT_LT(report.largestJumpNearWraps, 1.5 * report.largestJumpElsewhere)
                    << label << " note " << int(note) << ": near " << report.largestJumpNearWraps
                    << ", elsewhere " << report.largestJumpElsewhere;
            }
            else // the detector sees the hard seam
            {
                EXPECT_GT(report.largestJumpNearWraps, 3.0 * report.largestJumpElsewhere)
                    << label << " note " << int(note);
            }
        }
    }
}

TEST(VoiceNotes, SeamCrossfadeLastsTheCrossfadeOverTheNotesRate)
{
    VoiceRig rig(kLoopEnd + 1000, kLoopStart, kLoopEnd, 0.01);
    ASSERT_TRUE(rig.voice.noteOn(72, 100).ok());
    const NoteHead& head = rig.voice.noteHeads().head(72);
    // Note 72 reads at rate 2, so it crosses the 48000-frame loop in 24000 output frames; one
    // frame short of that it has not wrapped yet.
    rig.run(kLoopLength / 2 - 1, {}, 1);
    EXPECT_FALSE(head.boundaryFading);
    rig.run(1, {}, 1);
    EXPECT_TRUE(head.boundaryFading);
    EXPECT_DOUBLE_EQ(head.phase, kLoopStart);
    // 480 frames of crossfade at rate 2: 240 frames (one more when the
    // decrements leave a rounding residue).
    int fadingFrames = 0;
    for (; head.boundaryFading && fadingFrames < 1000; ++fadingFrames)
        rig.run(1, {}, 1);
    // The 0.01 s crossfade is 480 frames at 48 kHz.
    EXPECT_NEAR(fadingFrames, 240, 1);
}

TEST(VoiceNotes, NoteOffReleasesAndTheVoiceSettlesAfterwards)
{
    VoiceRig rig(kLoopEnd + 1000, kLoopStart, kLoopEnd, 0.01);
    // Quiet, where the tape stage is close to linear.
    fillSine(rig, 480.0, 0.05);
    Voice::NotePlaybackParams params;
    // The release is 4800 frames at 48 kHz.
    params.releaseSeconds = 0.1;
    rig.voice.setNotePlaybackParams(params);
    ASSERT_TRUE(rig.voice.noteOn(64, 100).ok());
    EXPECT_FALSE(rig.voice.isSilentAndSettled()) << "a sounding note keeps the voice rendering";
    rig.run(4800);
    ASSERT_TRUE(rig.voice.noteOff(64).ok());
    PlayheadSnapshot heads[Voice::kMaxPlayheadSnapshots];
    // Two transport heads come first, then the released note's head.
    ASSERT_EQ(rig.voice.getPlayheadSnapshots(heads, Voice::kMaxPlayheadSnapshots), 3u);
    EXPECT_EQ(heads[2].kind, PlayheadKind::Note);
    EXPECT_EQ(heads[2].note, 64);
    EXPECT_EQ(heads[2].state, HeadState::FadeOut);
    EXPECT_TRUE(heads[2].fadingOut);

    // The release: the peak falls linearly to nothing over 0.1 s.
    rig.clearCapture();
    // 4800 frames of release plus 480 frames of tail.
    rig.run(4800 + 480);
    const auto peak = [&](std::size_t from, std::size_t to)
    {
        double p = 0.0;
        for (std::size_t i = from; i < to; ++i)
            p = std::max(p, std::fabs(rig.outputLeft[i]));
        return p;
    };
    const double held = peak(0, 240);
    EXPECT_GT(held, 0.02);
    // At the release's midpoint, frame 2400, a linear fall leaves half the held peak.
    EXPECT_NEAR(peak(2400 - 60, 2400 + 60) / held, 0.5, 0.03);
    EXPECT_LT(peak(4800 - 120, 4800) / held, 0.05);
    // Only the tape stage's short tail is left.
    EXPECT_LT(peak(4800 + 240, 4800 + 480), 1e-6);
    EXPECT_TRUE(rig.voice.noteHeads().isEmpty());
    // The note head is gone, leaving only the two transport heads.
    EXPECT_EQ(rig.voice.getPlayheadSnapshots(heads, Voice::kMaxPlayheadSnapshots), 2u);
}

TEST(VoiceNotes, OneHundredTwentyEightNotesAtOnceAllocateNothing)
{
    VoiceRig rig(kLoopEnd + 1000, kLoopStart, kLoopEnd, 0.01);
    fillSine(rig, 440.5, 0.01);
    Voice::NotePlaybackParams params;
    params.attackSeconds = 0.01;
    params.releaseSeconds = 0.05;
    params.startPercent = 100.0;
    rig.voice.setNotePlaybackParams(params);
    rig.voice.setPlaybackEnabled(true);
    std::vector<double> in(512, 0.0), outLeft(512), outRight(512);
    Voice::ProcessContext context;
    context.inputLeft = in.data();
    context.inputRight = in.data();
    context.outputLeft = outLeft.data();
    context.outputRight = outRight.data();
    context.numFrames = 512;
    for (int block = 0; block < 100; ++block)
    {
        AllocationCounter::begin();
        for (int note = 0; note < 128; ++note)
        {
            // Notes with (note + block) % 7 == 0 are released and all others started. The released
            // set shifts each block, so heads keep starting, retriggering and releasing inside the
            // counted span.
            if ((note + block) % 7 == 0)
                rig.voice.noteOff(static_cast<std::uint8_t>(note));
            else
                rig.voice.noteOn(static_cast<std::uint8_t>(note), 127);
        }
        const Status status = rig.voice.processBlock(context);
        const std::int64_t allocations = AllocationCounter::end();
        ASSERT_TRUE(status.ok());
        ASSERT_EQ(allocations, 0) << "block " << block;
        for (std::uint32_t i = 0; i < 512; ++i)
            ASSERT_TRUE(std::isfinite(outLeft[i]) && std::isfinite(outRight[i])) << block;
    }
    // Most notes are held at any time, so at least 100 sound after the last block.
    EXPECT_GE(rig.voice.noteHeads().soundingCount(), 100u);
    for (int note = 0; note < 128; ++note)
        rig.voice.noteOn(static_cast<std::uint8_t>(note), 1);
    EXPECT_EQ(rig.voice.noteHeads().soundingCount(), 128u);
    PlayheadSnapshot heads[Voice::kMaxPlayheadSnapshots];
    // The 128 note heads plus the two transport heads.
    EXPECT_EQ(rig.voice.getPlayheadSnapshots(heads, Voice::kMaxPlayheadSnapshots), 130u);
}

TEST(VoiceNotes, BadNotesAndLifecycle)
{
    Voice uninitialised;
    // Before initialisation, note calls fail with InvalidState instead of doing anything.
    EXPECT_EQ(uninitialised.noteOn(60, 100).code, StatusCode::InvalidState);
    EXPECT_EQ(uninitialised.noteOff(60).code, StatusCode::InvalidState);

    VoiceRig rig(kLoopEnd + 1000, kLoopStart, kLoopEnd, 0.01);
    Voice& voice = rig.voice;
    // Notes above 127 fail with InvalidArgument whatever the velocity; releasing a note that is
    // not sounding succeeds.
    EXPECT_EQ(voice.noteOn(128, 100).code, StatusCode::InvalidArgument);
    EXPECT_EQ(voice.noteOn(200, 0).code, StatusCode::InvalidArgument);
    EXPECT_EQ(voice.noteOff(200).code, StatusCode::InvalidArgument);
    EXPECT_TRUE(voice.noteOff(60).ok()) << "a silent note";
    EXPECT_TRUE(voice.noteHeads().isEmpty());
    EXPECT_TRUE(voice.noteOn(0, 0).ok()) << "velocity is not used";
    EXPECT_TRUE(voice.noteOn(127, 255).ok());

    // A region change brings the notes into it; loading and clearing
    // silence them at once.
    rig.run(1000);
    // Shrinking the region to [100, 600) must move every sounding head inside it.
    ASSERT_TRUE(voice.setLoopBoundariesFrames(100, 600).ok());
    for (std::uint32_t slot = 0; slot < voice.noteHeads().soundingCount(); ++slot)
    {
        const double phase = voice.noteHeads().soundingHead(slot).phase;
        EXPECT_TRUE(phase >= 100.0 && phase < 600.0) << phase;
    }
    EXPECT_TRUE(voice.noteHeads().hasAnchor());
    // Clearing and loading both empty the heads at once; clearing also drops the anchor.
    EXPECT_TRUE(voice.clearAudioData().ok());
    EXPECT_TRUE(voice.noteHeads().isEmpty());
    EXPECT_FALSE(voice.noteHeads().hasAnchor());
    voice.noteOn(60, 100);
    const std::vector<double> data(500, 0.25);
    EXPECT_TRUE(voice.loadAudioData(data.data(), data.data(), 500).ok());
    EXPECT_TRUE(voice.noteHeads().isEmpty());
}

} // namespace
