/*
 * Tests the footer waveform preview store against loops on a real engine, driving its clock by
 * hand. The editor names a loop with setFooterWaveformLoop; servicing on the message thread
 * computes a fixed number of points from that loop's left channel, normalised to its peak, with
 * the window given as fractions of the buffer. After the first computation, a loop is recomputed
 * only once countAudioBlock has reported audio and the interval has passed on the clock passed in.
 * Changing or clearing the request takes effect at once, and a threaded test checks that each
 * preview handed out matches the loop asked for.
 */
#include "plugin/waveform/FooterWaveformPreviewStore.h"

#include "plugin/loops/LoopCollection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

namespace tolv::test
{
namespace
{

// The rate the engine is initialised with and that service passes by default.
constexpr double kRate = 48000.0;
constexpr int kPoints = FooterWaveformPreview::kPointCount;

// Loops on a real engine, a preview store over them, and a clock the test moves.
struct PreviewFixture
{
    Engine engine;
    UiSnapshotStore snapshots;
    LoopCollection loops{engine, snapshots};
    control::ControlRuntime runtime{loops};
    FooterWaveformPreviewStore store{engine, loops};
    // The test's clock in seconds, passed to each service call and moved forward by the tests.
    double now = 100.0;

    PreviewFixture()
    {
        // Initialised at 48 kHz before the loops are attached and told the engine state.
        engine.initialize({kRate, 16, 256});
        loops.attachControlRuntime(runtime);
        loops.setEngineState(true, kRate);
    }

    // A loop of the given buffer length whose left channel is left(t), t in [0, 1].
    VoiceHandle create(std::uint32_t frames, double startSeconds, double lengthSeconds,
                       const std::function<double(double)>& left)
    {
        const auto created = loops.createLoopWithBufferFrames(frames, lengthSeconds, startSeconds);
        EXPECT_TRUE(created.handle.has_value()) << created.error;
        auto& slot = *loops.findLoopSlot(*created.handle);
        for (std::uint32_t j = 0; j < frames; ++j)
        {
            // Spreads t from 0 at the first frame to 1 at the last; one frame gives t = 0 and
            // avoids dividing by zero.
            const double t = frames > 1 ? static_cast<double>(j) / (frames - 1) : 0.0;
            slot.bufferLeft[j] = left(t);
            // The right channel never shows.
            slot.bufferRight[j] = 0.9;
        }
        return *created.handle;
    }

    // Passes the test's clock, so throttling depends only on now as the test sets it.
    void service(double sampleRate = kRate) { store.serviceFooterWaveformPreviewNonAudio(sampleRate, now); }

    // The preview of a loop as the editor gets it right after asking for it.
    FooterWaveformPreview previewOf(VoiceHandle loop)
    {
        // Requesting, then servicing, gives a preview at once without moving the clock.
        store.setFooterWaveformLoop(loop);
        service();
        const auto preview = store.getFooterWaveformPreview(loop);
        EXPECT_TRUE(preview.has_value());
        // After a failed EXPECT it returns an empty preview, so the caller's checks fail instead
        // of crashing.
        return preview.value_or(FooterWaveformPreview{});
    }
};

TEST(FooterWaveformPreview, PointsInterpolateTheLeftChannelAndAreNormalisedToItsPeak)
{
    PreviewFixture f;
    // 1000 frames: most points fall between two frames. A ramp from -0.25 to
    // 0.5 peaks at 0.5, so every point is scaled by 2.
    const auto loop = f.create(1000, 0.0, 0.01, [](double t) { return -0.25 + 0.75 * t; });
    const auto preview = f.previewOf(loop);
    for (int i = 0; i < kPoints; ++i)
        ASSERT_NEAR(preview.samples[i], -0.5 + 1.5 * i / (kPoints - 1.0), 1e-5) << "point " << i;
    EXPECT_FLOAT_EQ(preview.samples[kPoints - 1], 1.0f);
}

TEST(FooterWaveformPreview, ASilentBufferGivesZeros)
{
    PreviewFixture f;
    // The right channel holds 0.9, so any nonzero point would mean the right channel leaked in.
    const auto loop = f.create(48000, 0.1, 0.5, [](double) { return 0.0; });
    const auto preview = f.previewOf(loop);
    for (int i = 0; i < kPoints; ++i)
        ASSERT_EQ(preview.samples[i], 0.0f) << "point " << i;
}

TEST(FooterWaveformPreview, ALoudBufferIsClampedToUnitPeak)
{
    PreviewFixture f;
    // Peak 4 in the first half, so dividing by 4 gives 1 for the first point and -2 / 4 = -0.5 for
    // the last.
    const auto loop = f.create(4096, 0.0, 0.05, [](double t) { return t < 0.5 ? 4.0 : -2.0; });
    const auto preview = f.previewOf(loop);
    EXPECT_FLOAT_EQ(preview.samples[0], 1.0f);
    EXPECT_FLOAT_EQ(preview.samples[kPoints - 1], -0.5f);
}

TEST(FooterWaveformPreview, WindowIsGivenAsFractionsOfTheBuffer)
{
    PreviewFixture f;
    // As a 60 s window from 10 s in an 80 s buffer, at a tenth of the size.
    const auto loop = f.create(static_cast<std::uint32_t>(8.0 * kRate), 1.0, 6.0, [](double t) { return t; });
    const auto preview = f.previewOf(loop);
    EXPECT_NEAR(preview.loopStartFraction, 0.125f, 1e-6);
    EXPECT_NEAR(preview.loopEndFraction, 0.875f, 1e-6);
}

TEST(FooterWaveformPreview, CarriesTheProcessorRateOr48kHz)
{
    PreviewFixture f;
    const auto loop = f.create(1000, 0.0, 0.01, [](double t) { return t; });
    f.store.setFooterWaveformLoop(loop);
    // A positive rate is carried as given; zero and negative fall back to 48000.
    for (const auto& [given, expected] : {std::pair{44100.0, 44100.0}, {0.0, 48000.0}, {-1.0, 48000.0}})
    {
        // Called directly rather than through service, so the rate is tested without the
        // throttling.
        f.store.updateFooterWaveformPreview(given);
        ASSERT_TRUE(f.store.getFooterWaveformPreview(loop).has_value());
        EXPECT_EQ(f.store.getFooterWaveformPreview(loop)->sampleRate, expected) << given;
    }
}

TEST(FooterWaveformPreview, NothingRequestedGivesNothing)
{
    PreviewFixture f;
    const auto loop = f.create(1000, 0.0, 0.01, [](double t) { return t; });
    // Services before and after a counted block; with nothing requested no preview appears.
    f.service();
    f.store.countAudioBlock();
    f.service();
    EXPECT_FALSE(f.store.getFooterWaveformPreview(loop).has_value());
}

TEST(FooterWaveformPreview, ANewLoopIsServedAtOnceAndTheOldOnesPreviewIsGone)
{
    PreviewFixture f;
    const auto a = f.create(1000, 0.0, 0.01, [](double t) { return t; });
    const auto b = f.create(1000, 0.0, 0.01, [](double t) { return -t; });
    // A preview of a already exists; the request then moves to a and on to b.
    f.previewOf(a);
    f.store.setFooterWaveformLoop(a);
    f.store.setFooterWaveformLoop(b);
    // No time has passed.
    f.service();
    ASSERT_TRUE(f.store.getFooterWaveformPreview(b).has_value());
    // b is -t, peaking at magnitude 1, so its last point normalises to -1.
    EXPECT_FLOAT_EQ(f.store.getFooterWaveformPreview(b)->samples[kPoints - 1], -1.0f);
    EXPECT_FALSE(f.store.getFooterWaveformPreview(a).has_value());
}

TEST(FooterWaveformPreview, TheSameLoopIsRecomputedOnlyAfterAudioMovedAndTheIntervalPassed)
{
    PreviewFixture f;
    const auto loop = f.create(1000, 0.0, 0.01, [](double t) { return t; });
    // Computes the first preview at now = 100; its last point is 1.
    f.previewOf(loop);
    auto& left = f.loops.findLoopSlot(loop)->bufferLeft;
    // Changes the audio behind the preview so a recomputation shows as a new last point.
    std::fill(left.begin(), left.end(), -0.5);
    const auto lastPoint = [&] { return f.store.getFooterWaveformPreview(loop)->samples[kPoints - 1]; };

    // Audio stopped: however late, nothing is recomputed.
    f.now += 10.0;
    f.service();
    // Ten seconds later, but no audio block was counted since the last computation, so the old
    // preview stands.
    EXPECT_FLOAT_EQ(lastPoint(), 1.0f);

    // Audio ran, so it may be recomputed 50 ms after the last time.
    f.store.countAudioBlock();
    f.service();
    // Audio ran and more than the interval has passed since 100 s, so it recomputes: -0.5
    // normalised to its own peak gives -1.
    EXPECT_FLOAT_EQ(lastPoint(), -1.0f);
    std::fill(left.begin(), left.end(), 0.25);
    f.store.countAudioBlock();
    // 49 ms is still short of the 50 ms interval.
    f.now += 0.049;
    f.service();
    EXPECT_FLOAT_EQ(lastPoint(), -1.0f);
    f.now += 0.002;
    // 51 ms in total passes the interval, so 0.25 normalises to 1.
    f.service();
    EXPECT_FLOAT_EQ(lastPoint(), 1.0f);
}

TEST(FooterWaveformPreview, ClearingTheRequestEmptiesThePreviewAtOnce)
{
    PreviewFixture f;
    const auto loop = f.create(1000, 0.0, 0.01, [](double t) { return t; });
    f.previewOf(loop);
    // Clearing takes effect without a service call.
    f.store.setFooterWaveformLoop(std::nullopt);
    EXPECT_FALSE(f.store.getFooterWaveformPreview(loop).has_value());
    // Asking again computes it again, without waiting.
    f.store.setFooterWaveformLoop(loop);
    // The clock has not moved, yet the new request is served at once.
    f.service();
    EXPECT_TRUE(f.store.getFooterWaveformPreview(loop).has_value());
}

TEST(FooterWaveformPreview, ALoopThatIsGoneGivesNothing)
{
    PreviewFixture f;
    const auto loop = f.create(1000, 0.0, 0.01, [](double t) { return t; });
    // The loop is deleted before being requested, so servicing finds nothing to compute from.
    ASSERT_TRUE(f.loops.deleteLoop(loop));
    f.store.setFooterWaveformLoop(loop);
    f.service();
    EXPECT_FALSE(f.store.getFooterWaveformPreview(loop).has_value());
}

// The audio thread counts blocks while a grid handler switches the request
// between two loops and none, and the message thread services and reads:
// every preview handed out is whole and belongs to the loop asked for.
TEST(FooterWaveformPreviewThreads, PreviewsHandedOutWhileAudioRunsBelongToTheirLoop)
{
    PreviewFixture f;
    // Two loops of different lengths and shapes, so their previews cannot be confused.
    const auto a = f.create(2000, 0.0, 0.02, [](double t) { return t; });
    const auto b = f.create(3000, 0.01, 0.02, [](double t) { return -0.5 * t; });
    // Reference previews computed alone, before any thread starts.
    const auto expectedA = f.previewOf(a);
    const auto expectedB = f.previewOf(b);

    std::atomic<bool> stop{false};
    std::thread audio([&] {
        std::vector<double> in(256, 0.0), outL(256), outR(256);
        while (!stop.load())
        {
            // Input buffer doubles for both channels; each block processed is also counted for the
            // store.
            f.engine.processBlock({in.data(), in.data(), outL.data(), outR.data(), 256});
            f.store.countAudioBlock();
        }
    });
    std::thread grid([&] {
        // Cycles the request through a, b and none.
        for (int i = 0; !stop.load(); ++i)
        {
            const std::optional<VoiceHandle> choices[] = {a, b, std::nullopt};
            f.store.setFooterWaveformLoop(choices[i % 3]);
            std::this_thread::yield();
        }
    });

    // Compares points and both window fractions, everything a mixed-up preview could differ in.
    const auto same = [](const FooterWaveformPreview& x, const FooterWaveformPreview& y) {
        return x.samples == y.samples && x.loopStartFraction == y.loopStartFraction &&
               x.loopEndFraction == y.loopEndFraction;
    };
    int handedOut = 0;
    for (int i = 0; i < 3000; ++i)
    {
        // 30 ms steps are below the 50 ms interval, so only some service calls can recompute.
        f.now += 0.03;
        f.service();
        if (const auto preview = f.store.getFooterWaveformPreview(a))
        {
            ++handedOut;
            ASSERT_TRUE(same(*preview, expectedA)) << "iteration " << i;
        }
        if (const auto preview = f.store.getFooterWaveformPreview(b))
        {
            ++handedOut;
            ASSERT_TRUE(same(*preview, expectedB)) << "iteration " << i;
        }
    }
    stop.store(true);
    audio.join();
    grid.join();
    // Proves the checks above ran at least once rather than passing on no previews.
    EXPECT_GT(handedOut, 0);
}

} // namespace
} // namespace tolv::test
