/*
 * Tests CoreTransport, which plays a stereo buffer through a moving head and, while recording,
 * writes input mixed with the old content back at a cursor trailing that head. The Fixture owns
 * the two channel vectors, hands their data to the transport, and turns each processed block into
 * the list of buffer indices it wrote, taken from the write activity snapshot. The tests cover the
 * write mix and its keep filter, and the anti-alias filter's band edge. They also cover where
 * writes land at different rates and after cuts, wrapping inside the loop region, the activity
 * capacity and plain playback. A last test checks that splitting the same input into different
 * block sizes changes nothing at all.
 */
#include "engine/tape/CoreTransport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>
#include <vector>

namespace
{

using namespace tolv;

constexpr double kRate = 48000.0;

struct Fixture
{
    // Both channels start with fill in every frame. The transport is given their data pointers and
    // writes into them, which the tests read back, so the vectors must not be resized once
    // initialized.
    explicit Fixture(std::uint32_t frames, double fill = 0.0) : left(frames, fill), right(frames, fill) {}

    void initialize(std::uint32_t loopStart, std::uint32_t loopEnd, double crossfadeSeconds = 0.0)
    {
        // The whole vector length becomes the buffer length; the loop region and crossfade time
        // are passed as given.
        transport.initialize(kRate, left.data(), right.data(), static_cast<std::uint32_t>(left.size()),
                             loopStart, loopEnd, crossfadeSeconds);
    }

    // Runs frames of constant input; returns the written indices.
    std::vector<std::uint32_t> run(std::uint32_t frames, double inputLeft, double inputRight, double keep,
                                   double write, double keepCutoff = 0.0)
    {
        std::vector<double> inL(frames, inputLeft), inR(frames, inputRight), outL(frames), outR(frames);
        // One processBlock call of frames frames, with the same input value on every frame.
        return process(inL, inR, outL, outR, keep, write, keepCutoff);
    }

    // Runs the given input into the given outputs; returns the written indices.
    std::vector<std::uint32_t> process(const std::vector<double>& inL, const std::vector<double>& inR,
                                       std::vector<double>& outL, std::vector<double>& outR, double keep,
                                       double write, double keepCutoff)
    {
        CoreTransport::ProcessContext context;
        context.inputLeft = inL.data();
        context.inputRight = inR.data();
        context.outputLeft = outL.data();
        context.outputRight = outR.data();
        context.numFrames = static_cast<std::uint32_t>(inL.size());
        context.bufferKeepGain = keep;
        context.inputWriteGain = write;
        context.bufferKeepFilterCutoffHz = keepCutoff;
        transport.processBlock(context);
        // The snapshot describes only the latest processBlock call, so its indices are copied into
        // a vector before the next call replaces them.
        const auto& activity = transport.lastWriteActivitySnapshot();
        return {activity.indices, activity.indices + activity.count};
    }

    std::vector<double> left, right;
    CoreTransport transport;
};

TEST(CoreTransport, WriteMixReplacesOrAddsAndClampsGains)
{
    CoreTransport transport;
    // mixWritebackFrame is exercised on its own here, so the transport gets null buffers of length
    // zero.
    transport.initialize(kRate, nullptr, nullptr, 0, 0, 0, 0.0);
    struct Case
    {
        double keep, write, expectedLeft;
    };
    // old 0.5, input 0.25, keep filter bypassed
    const Case cases[] = {
        {1.0, 1.0, 0.75}, {0.0, 1.0, 0.25}, {0.5, 0.0, 0.25}, {3.0, -2.0, 0.5}, {0.0, 0.0, 0.0}};
    // Each result is keep × 0.5 + write × 0.25, with both gains held to 0–1. Keep 1 and write 1
    // give 0.75, keep 0.5 and write 0 give 0.25, and keep 3 with write −2 clamp to 1 and 0, giving
    // 0.5. The right channel mirrors the left with its sign flipped.
    for (const auto& c : cases)
    {
        const auto mixed = transport.mixWritebackFrame(0.5, -0.5, 0.25, -0.25, c.keep, c.write, 0.0);
        EXPECT_DOUBLE_EQ(mixed.left, c.expectedLeft) << c.keep << " " << c.write;
        EXPECT_DOUBLE_EQ(mixed.right, -c.expectedLeft) << c.keep << " " << c.write;
    }
}

TEST(CoreTransport, KeepFilterHasUnityDcGainAndDullsHighFrequencies)
{
    BufferKeepFilter filter;
    filter.prepare(kRate);
    filter.setCutoff(1000.0);
    // The standard one-pole coefficient for a 1000 Hz cutoff at 48000 Hz, 1 − e^(−2π × 1000 /
    // 48000) ≈ 0.1227.
    EXPECT_NEAR(filter.coefficientValue(), 1.0 - std::exp(-2.0 * M_PI * 1000.0 / 48000.0), 1e-15);
    EXPECT_NEAR(filter.coefficientValue(), 0.1227, 1e-4);

    CoreTransport transport;
    transport.initialize(kRate, nullptr, nullptr, 0, 0, 0, 0.0);
    // Constant old content stays constant through keep 0.5 + input 0.5 * 0.
    for (int i = 0; i < 100; ++i)
    {
        const auto mixed = transport.mixWritebackFrame(0.8, 0.8, 0.0, 0.0, 1.0, 0.0, 1000.0);
        ASSERT_NEAR(mixed.left, 0.8, 1e-12);
    }
    // Alternating old content (Nyquist) is attenuated on every pass.
    CoreTransport fresh;
    fresh.initialize(kRate, nullptr, nullptr, 0, 0, 0, 0.0);
    double peak = 0.0;
    // +1, −1, +1 … is the highest frequency at 48000 Hz. After 100 frames of settling, every
    // filtered result must stay under 0.1 in magnitude.
    for (int i = 0; i < 200; ++i)
    {
        const double old = (i % 2 == 0) ? 1.0 : -1.0;
        const auto mixed = fresh.mixWritebackFrame(old, old, 0.0, 0.0, 1.0, 0.0, 1000.0);
        if (i > 100)
            peak = std::max(peak, std::fabs(mixed.left));
    }
    EXPECT_LT(peak, 0.1);
    // Off means off: old content passes bit for bit.
    const auto bypassed = fresh.mixWritebackFrame(0.123, 0.456, 0.0, 0.0, 1.0, 0.0, 0.0);
    EXPECT_EQ(bypassed.left, 0.123);
    EXPECT_EQ(bypassed.right, 0.456);
}

// Below rate 1 the band edge is the written Nyquist, half the sample rate
// times |rate|; from 1 up the filter passes its input bit for bit.
TEST(CoreTransport, AntiAliasFilterBandEdgeFollowsSlowRatesAndIsTransparentFromOneUp)
{
    AntiAliasFilter filter;
    filter.prepare(kRate);
    // Right after prepare, before any rate is set, the filter passes its input unchanged.
    EXPECT_TRUE(filter.isTransparent());
    struct Case
    {
        double rate, cutoff;
        bool transparent;
    };
    // Below rate 1 each expected cutoff is 24000 × rate: 0.5 gives 12000, 0.25 gives 6000 and 0.73
    // gives 17520. At 1e-9 the product is far below 20, yet the cutoff reads 20 Hz. Rates 1, 2 and
    // 4 give the full 24000 Hz and transparency, and the second 0.5 row shows that filtering
    // resumes after a transparent stretch.
    for (const Case c : {Case{0.5, 12000.0, false}, Case{0.25, 6000.0, false}, Case{0.73, 17520.0, false},
                         Case{1e-9, 20.0, false}, Case{1.0, 24000.0, true}, Case{2.0, 24000.0, true},
                         Case{0.5, 12000.0, false}, Case{4.0, 24000.0, true}})
    {
        filter.updateCutoffForRate(c.rate);
        EXPECT_NEAR(filter.cutoff(), c.cutoff, 1e-9) << "rate " << c.rate;
        EXPECT_EQ(filter.isTransparent(), c.transparent) << "rate " << c.rate;
        double left = 0.0, right = 0.0;
        // In transparent cases each of the 20000 outputs must equal its input bit for bit, and the
        // ASSERT stops at the first difference.
        for (int i = 0; i < 20000; ++i)
        {
            const double x = std::sin(i * 1.7) * 0.3;
            filter.processSample(0.7 + x, -0.3 - x, left, right);
            if (c.transparent)
            {
                ASSERT_EQ(left, 0.7 + x);
                ASSERT_EQ(right, -0.3 - x);
            }
        }
        if (c.transparent)
            continue;
        // Unity gain at DC.
        for (int i = 0; i < 200000 && c.rate > 1e-6; ++i)
            filter.processSample(0.7, -0.3, left, right);
        // The 1e-9 row, with its 20 Hz cutoff, skips both the 200000-sample DC run and its check.
        if (c.rate > 1e-6)
        {
            EXPECT_NEAR(left, 0.7, 1e-9) << "rate " << c.rate;
            EXPECT_NEAR(right, -0.3, 1e-9) << "rate " << c.rate;
        }
    }
    // A small move keeps the coefficients; a noticeable one retunes.
    filter.updateCutoffForRate(0.5);
    // 0.5005 would give 12012 Hz, but the cutoff stays at 12000, while 0.51 moves it to 0.51 ×
    // 24000 = 12240.
    filter.updateCutoffForRate(0.5005);
    EXPECT_DOUBLE_EQ(filter.cutoff(), 12000.0);
    filter.updateCutoffForRate(0.51);
    EXPECT_DOUBLE_EQ(filter.cutoff(), 12240.0);
}

// A recording with keep 0 and write 1 replaces the tape with the input; the
// written index sequence shows where the cursor was.
struct IndexCase
{
    double rate;
    double startPhase;
    int writesPerFrame;   // 0 means alternate frames
    int firstIndexOffset; // first index relative to floor(start phase)
    int stride;           // +1 forwards, -1 backwards
};

TEST(CoreTransport, WritesLandTrailingTheHeadAtEveryRate)
{
    // At rate 1 from phase 1000, the first write lands at 992, eight frames behind the head. Rate
    // 2 writes twice per frame and rate 0.5 once every other frame. At rate −1 the first write is
    // at 1008, eight frames behind in the direction of travel, and the cursor steps downward.
    const IndexCase cases[] = {
        {1.0, 1000.0, 1, -8, 1},
        {2.0, 1000.0, 2, -8, 1},
        {0.5, 1000.0, 0, -8, 1},
        {-1.0, 1000.0, 1, 8, -1},
    };
    for (const auto& c : cases)
    {
        Fixture f(48000);
        f.initialize(0, 48000);
        f.transport.cutToPositionAndRate(c.startPhase, c.rate);
        f.transport.setPlaybackRate(c.rate);
        f.transport.setRecordEnabled(true);
        std::vector<std::uint32_t> written;
        std::vector<std::size_t> perFrame;
        // Each frame is its own processBlock call, so perFrame records how many writes every
        // single frame made.
        for (int frame = 0; frame < 64; ++frame)
        {
            const auto indices = f.run(1, 0.5, -0.5, 0.0, 1.0);
            perFrame.push_back(indices.size());
            written.insert(written.end(), indices.begin(), indices.end());
        }
        ASSERT_FALSE(written.empty());
        const int expectedFirst = static_cast<int>(std::floor(c.startPhase)) + c.firstIndexOffset;
        EXPECT_EQ(static_cast<int>(written.front()), expectedFirst) << "rate " << c.rate;
        // Consecutive writes differ by exactly one index in the direction of travel, so no frame
        // of the buffer is skipped or written twice.
        for (std::size_t i = 1; i < written.size(); ++i)
            ASSERT_EQ(static_cast<int>(written[i]) - static_cast<int>(written[i - 1]), c.stride)
                << "rate " << c.rate << " write " << i;
        // For rate 0.5, from frame 8 on, the writes fall on odd frames only.
        for (std::size_t frame = 8; frame < perFrame.size(); ++frame)
        {
            if (c.writesPerFrame > 0)
                ASSERT_EQ(perFrame[frame], static_cast<std::size_t>(c.writesPerFrame)) << "rate " << c.rate;
            else
                ASSERT_EQ(perFrame[frame], frame % 2 == 1 ? 1u : 0u)
                    << "rate " << c.rate << " frame " << frame;
        }
        // Rates of 1 and above write the input exactly; slower ones go
        // through the anti-alias filter, which rings after the step in the
        // input and settles to the constant.
        const std::uint32_t settled = written.back();
        // A tolerance of 0 for |rate| ≥ 1 demands an exact copy of the input on the transparent
        // path.
        const double tolerance = std::fabs(c.rate) >= 1.0 ? 0.0 : 1e-3;
        EXPECT_NEAR(f.left[settled], 0.5, tolerance) << "rate " << c.rate;
        EXPECT_NEAR(f.right[settled], -0.5, tolerance) << "rate " << c.rate;
    }
}

TEST(CoreTransport, FractionalRatesKeepTheCursorInStepWithoutReanchoring)
{
    // Fractional rates, forward and reverse, above and below 1, each run for 16 blocks of 256
    // frames, 4096 frames in all, starting from phase 24000.
    for (const double rate : {0.73, -1.5, 3.3, -0.31})
    {
        Fixture f(48000);
        f.initialize(0, 48000);
        f.transport.cutToPositionAndRate(24000.0, rate);
        f.transport.setRecordEnabled(true);
        std::vector<std::uint32_t> written;
        for (int block = 0; block < 16; ++block)
        {
            const auto indices = f.run(256, 0.1, 0.1, 1.0, 1.0);
            written.insert(written.end(), indices.begin(), indices.end());
        }
        ASSERT_GT(written.size(), 100u);
        const int stride = rate > 0 ? 1 : -1;
        // Even at rate 3.3 the cursor steps one index at a time and never skips an index.
        for (std::size_t i = 1; i < written.size(); ++i)
            ASSERT_EQ(static_cast<int>(written[i]) - static_cast<int>(written[i - 1]), stride)
                << "rate " << rate << " write " << i;
        // The cursor stays within the re-anchor tolerance of 8 frames behind.
        const double expectedCursor = f.transport.activeHeadPhase() - 8.0 * stride;
        EXPECT_NEAR(static_cast<double>(written.back()), expectedCursor, 3.5) << "rate " << rate;
    }
}

TEST(CoreTransport, FarCutReanchorsButSmallDriftDoesNot)
{
    Fixture f(48000);
    f.initialize(0, 48000);
    f.transport.setRecordEnabled(true);
    // 100 frames at rate 1 from the start make one write per frame, so the last index sits at
    // position 99 of this block's snapshot.
    f.run(100, 0.1, 0.1, 1.0, 1.0);
    const std::uint32_t last = f.transport.lastWriteActivitySnapshot().indices[99];
    // A jump to 30000 is far from the cursor, so it is re-anchored: the next write lands at 30000
    // − 8 = 29992 instead of following last.
    f.transport.cutToPositionAndRate(30000.0, 1.0);
    const auto afterCut = f.run(1, 0.1, 0.1, 1.0, 1.0);
    ASSERT_EQ(afterCut.size(), 1u);
    // The active head is now the new one at 30000: the cursor jumps behind it.
    EXPECT_EQ(afterCut[0], 30000u - 8u);
    EXPECT_NE(afterCut[0], last + 1);

    // A 1-frame drift: a cut one frame ahead keeps the cursor running.
    f.run(500, 0.1, 0.1, 1.0, 1.0);
    const std::uint32_t before = f.transport.lastWriteActivitySnapshot().indices[499];
    // Moving the head by a single frame stays within the re-anchor tolerance, so the next write
    // simply follows before.
    f.transport.cutToPositionAndRate(f.transport.activeHeadPhase() + 1.0, 1.0);
    const auto afterDrift = f.run(1, 0.1, 0.1, 1.0, 1.0);
    EXPECT_EQ(afterDrift[0], before + 1);
}

TEST(CoreTransport, LoopingWritesWrapInsideTheLoopRegion)
{
    Fixture f(1000);
    f.initialize(100, 200);
    // Loop region 100–200 with the head at 105; 400 frames at rate 1 go round the 100-frame region
    // four times.
    f.transport.cutToPositionAndRate(105.0, 1.0);
    f.transport.setRecordEnabled(true);
    const auto written = f.run(400, 0.2, 0.2, 0.0, 1.0);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.front(), 197u); // 105 - 8 wrapped into [100, 200)
    for (const auto index : written)
        ASSERT_TRUE(index >= 100 && index < 200) << index;
    // Every frame outside the loop still holds its initial zero after all the writes.
    for (std::uint32_t i = 0; i < 1000; ++i)
    {
        const bool insideLoop = i >= 100 && i < 200;
        ASSERT_TRUE(insideLoop || f.left[i] == 0.0) << "written outside the loop at " << i;
    }
}

TEST(CoreTransport, KeepFilterDoesNotSmearMaterialAcrossTheLoopSeam)
{
    // Loud material at the loop's end, silence at its start: overdubbing
    // through the seam with the keep filter on must not drag the end's
    // material into the start.
    Fixture f(1000);
    // Frames 180–199, the last 20 of the loop 100–200, hold 1.0, and the rest of the buffer is
    // silent.
    for (std::uint32_t i = 180; i < 200; ++i)
        f.left[i] = f.right[i] = 1.0;
    f.initialize(100, 200);
    f.transport.cutToPositionAndRate(150.0, 1.0);
    f.transport.setRecordEnabled(true);
    // With keep 1, write 0 and a 1000 Hz keep filter, the cursor starts at 150 − 8 = 142 and makes
    // 80 writes. The first 58 go up to 199, then 22 after the wrap cover 100–121. Frames 100–119
    // must stay exactly 0, and frame 199 must keep most of its level.
    f.run(80, 0.0, 0.0, 1.0, 0.0, 1000.0);
    for (std::uint32_t i = 100; i < 120; ++i)
        EXPECT_EQ(f.left[i], 0.0) << i;
    EXPECT_GT(f.left[199], 0.5);
}

// After varispeed the write resampler's fraction sits between inputs; a new
// recording at rate 1 must still write each input sample itself.
TEST(CoreTransport, NewRecordingAtUnitRateWritesTheInputItselfAfterVarispeed)
{
    for (const double rateBefore : {0.73, -1.5, 1.25})
    {
        Fixture f(48000);
        f.initialize(0, 48000);
        f.transport.cutToPositionAndRate(20000.0, rateBefore);
        f.transport.setRecordEnabled(true);
        // 777 frames at 0.73, −1.5 or 1.25 move the head by 567.21, −1165.5 or 971.25 frames,
        // which are not whole numbers. The following 100 frames with recording off leave that
        // fraction in place.
        f.run(777, 0.3, -0.3, 0.0, 1.0);
        f.transport.setRecordEnabled(false);
        f.run(100, 0.0, 0.0, 0.0, 1.0);

        f.transport.setPlaybackRate(1.0);
        f.transport.setRecordEnabled(true);
        std::vector<double> inL(2000), inR(2000), outL(2000), outR(2000);
        for (std::size_t i = 0; i < inL.size(); ++i)
        {
            inL[i] = std::sin(0.37 * static_cast<double>(i));
            inR[i] = std::cos(0.91 * static_cast<double>(i));
        }
        // Sine and cosine inputs at unrelated frequencies make nearly every sample distinct, so a
        // write that blended neighbouring inputs would show up as a mismatch.
        const auto written = f.process(inL, inR, outL, outR, 0.0, 1.0, 0.0);
        // There is one write per input frame. written[k] is where input frame k went, and that
        // frame must hold the sample bit for bit.
        ASSERT_EQ(written.size(), inL.size()) << rateBefore;
        for (std::size_t k = 0; k < written.size(); ++k)
        {
            ASSERT_EQ(f.left[written[k]], inL[k]) << rateBefore << " frame " << k;
            ASSERT_EQ(f.right[written[k]], inR[k]) << rateBefore << " frame " << k;
        }
    }
}

TEST(CoreTransport, RecordingDisabledNeverWritesWhateverTheGains)
{
    // Every frame starts at 0.25. 9000 frames at the default rate run past the end of the
    // 4800-frame buffer with keep 0 and write 1, yet nothing may change.
    Fixture f(4800, 0.25);
    f.initialize(0, 4800);
    f.run(9000, 1.0, 1.0, 0.0, 1.0);
    for (const double v : f.left)
        ASSERT_EQ(v, 0.25);
    EXPECT_EQ(f.transport.lastWriteActivitySnapshot().count, 0u);
}

TEST(CoreTransport, WriteActivityOverflowsBeyondItsCapacity)
{
    Fixture f(48000);
    f.initialize(0, 48000);
    f.transport.setPlaybackRate(4.0);
    f.transport.setRecordEnabled(true);
    // 600 frames at rate 4 make 2400 writes, more than the snapshot holds, so the count stops at
    // kCapacity and overflowed is set.
    f.run(600, 0.1, 0.1, 1.0, 1.0);
    const auto& activity = f.transport.lastWriteActivitySnapshot();
    EXPECT_EQ(activity.count, WriteActivitySnapshot::kCapacity);
    EXPECT_TRUE(activity.overflowed);
    // The next block of 10 frames at rate 4 makes 40 writes into a fresh snapshot: the count is 40
    // and the overflow flag is cleared.
    f.run(10, 0.1, 0.1, 1.0, 1.0);
    EXPECT_FALSE(f.transport.lastWriteActivitySnapshot().overflowed);
    EXPECT_EQ(f.transport.lastWriteActivitySnapshot().count, 40u);
}

TEST(CoreTransport, PlaysTheBufferThroughTheHead)
{
    Fixture f(1000);
    // Each sample holds its own index, so the output values read back as buffer positions.
    for (std::uint32_t i = 0; i < 1000; ++i)
        f.left[i] = f.right[i] = i;
    f.initialize(10, 500);
    std::vector<double> outL(5), outR(5);
    CoreTransport::ProcessContext context;
    context.outputLeft = outL.data();
    context.outputRight = outR.data();
    // Only the outputs are set. The head starts at the loop start of 10, so five frames play 10 to
    // 14 and leave the display head at 15.
    context.numFrames = 5;
    f.transport.processBlock(context);
    EXPECT_EQ(outL, (std::vector<double>{10, 11, 12, 13, 14}));
    EXPECT_DOUBLE_EQ(f.transport.displayHeadPhase(), 15.0);

    context.outputLeft = nullptr; // nothing happens without outputs
    f.transport.processBlock(context);
    EXPECT_DOUBLE_EQ(f.transport.displayHeadPhase(), 15.0);
}

// Steady runs of frames go through the transport's run path; one frame per
// call takes the same frames one at a time. Reads, writes, the write activity
// and the tape must agree bit for bit, at unit, slow, fast and reverse rates,
// across wraps, cuts, a tiny loop and looping off.
TEST(CoreTransport, BlockSizeDoesNotChangeWhatIsPlayedOrWritten)
{
    struct Segment
    {
        double rate;
        std::uint32_t frames;
        double keep, write, keepCutoff;
        bool record;
        double cutTo = -1.0;                      // a cut at the segment's start, when not negative
        std::uint32_t loopStart = 0, loopEnd = 0; // a new loop region, when they differ
        bool looping = true;
    };
    // Rows give rate, frames, keep, write, keep cutoff and record, then an optional cut, loop
    // region and looping flag. They include a 25-frame loop at 880–905 entered by a cut to 900.5,
    // a wide loop of 100–9000, and a last row with looping off starting at 8500.
    const Segment segments[] = {
        {1.0, 3000, 0.8, 0.5, 2000.0, true},
        {0.73, 2000, 0.8, 0.5, 2000.0, true},
        {-1.5, 2500, 1.0, 0.3, 0.0, true},
        {2.5, 1500, 0.5, 1.0, 5000.0, true, 1000.0},
        {4.0, 900, 0.9, 0.4, 800.0, true},
        {-4.0, 900, 0.0, 1.0, 0.0, true},
        {1.0, 1000, 0.8, 0.5, 2000.0, false},
        {1.0, 2000, 0.7, 0.6, 3000.0, true, 900.5, 880, 905},
        {-0.31, 1200, 0.7, 0.6, 3000.0, true},
        {1.3, 3000, 0.6, 0.6, 1500.0, true, 200.25, 100, 9000},
        {1.0, 1000, 0.6, 0.6, 1500.0, true, 8500.0, 100, 9000, false},
    };
    // Renders every segment from the same starting buffer, either one frame per processBlock call
    // or in blocks of up to 512. It returns the interleaved output, the write indices and both
    // final channels.
    auto render = [&](bool frameByFrame)
    {
        Fixture f(12000);
        for (std::uint32_t i = 0; i < 12000; ++i)
        {
            f.left[i] = 0.4 * std::sin(i * 0.021);
            f.right[i] = 0.3 * std::cos(i * 0.013);
        }
        // A crossfade of 0.005 s is 240 frames at 48000 Hz, longer than the 25-frame loop used in
        // one segment.
        f.initialize(0, 10000, 0.005);
        std::vector<double> output;
        std::vector<std::uint32_t> written;
        std::uint64_t t = 0;
        for (const Segment& segment : segments)
        {
            if (segment.loopEnd > segment.loopStart)
                f.transport.setLoopRegion(segment.loopStart, segment.loopEnd);
            f.transport.setLoopEnabled(segment.looping);
            if (segment.cutTo >= 0.0)
                f.transport.cutToPositionAndRate(segment.cutTo, segment.rate);
            f.transport.setPlaybackRate(segment.rate);
            f.transport.setRecordEnabled(segment.record);
            const std::uint32_t block = frameByFrame ? 1 : 512;
            for (std::uint32_t done = 0; done < segment.frames;)
            {
                const std::uint32_t n = std::min(block, segment.frames - done);
                std::vector<double> inL(n), inR(n), outL(n), outR(n);
                for (std::uint32_t i = 0; i < n; ++i)
                {
                    // The input depends on the running frame count t, not on the position within a
                    // block, so both renders receive identical samples however the frames are
                    // split.
                    inL[i] = 0.5 * std::sin((t + i) * 0.05);
                    inR[i] = 0.5 * std::sin((t + i) * 0.031);
                }
                const auto indices =
                    f.process(inL, inR, outL, outR, segment.keep, segment.write, segment.keepCutoff);
                written.insert(written.end(), indices.begin(), indices.end());
                for (std::uint32_t i = 0; i < n; ++i)
                {
                    output.push_back(outL[i]);
                    output.push_back(outR[i]);
                }
                done += n;
                t += n;
            }
        }
        return std::make_tuple(output, written, f.left, f.right);
    };
    const auto single = render(true);
    const auto runs = render(false);
    // Output, indices and both channels must match exactly. The last check requires more than
    // 15000 writes, so the comparison covers real recording.
    EXPECT_EQ(std::get<0>(single), std::get<0>(runs));
    EXPECT_EQ(std::get<1>(single), std::get<1>(runs));
    EXPECT_EQ(std::get<2>(single), std::get<2>(runs));
    EXPECT_EQ(std::get<3>(single), std::get<3>(runs));
    EXPECT_GT(std::get<1>(single).size(), 15000u);
}

} // namespace
