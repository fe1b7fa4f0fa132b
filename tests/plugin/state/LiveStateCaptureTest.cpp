/*
 * Checks that LiveStateCapture saves a session while its audio thread keeps running, and that the
 * saved loop audio equals the buffers as they stood at one block boundary. RunningSession owns the
 * engine, loop list, control runtime and session chunk, and runs its own audio loop. That loop
 * drains control commands, serves the capture at every boundary and copies all buffers at the
 * boundary where the capture finishes. It then renders noise input. Without an audio thread, the
 * save must hold processing through the suspend callback and produce bytes identical to the
 * suspended encode.
 */
#include "plugin/state/LiveStateCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

namespace tolv::state
{
namespace
{

constexpr double kRate = 48000.0;
constexpr std::uint32_t kBlock = 256;

// A session whose audio thread the test runs: blocks with noise input, the
// capture served at every boundary, as the processor does.
struct RunningSession
{
    Engine engine;
    UiSnapshotStore snapshots;
    LoopCollection loops{engine, snapshots};
    control::ControlRuntime runtime{loops};
    // Members are built in declaration order, so each one below is constructed after the members
    // it is given.
    SessionStateChunk session{engine, loops, snapshots, runtime, {}};
    int suspendCalls = 0;
    // Counts calls of the suspend callback; its bool argument is ignored.
    LiveStateCapture capture{engine, loops, runtime, session, {[this](bool) { ++suspendCalls; }}};

    std::atomic<bool> running{false};
    std::thread audio;
    // The loops' buffers at the boundary that ended the save, as the chunk should hold them.
    std::vector<std::vector<float>> atFinish;
    std::atomic<int> blocksDuringSave{0};

    RunningSession()
    {
        engine.initialize({kRate, 16, kBlock});
        loops.attachControlRuntime(runtime);
        loops.setEngineState(true, kRate);
    }

    ~RunningSession() { stopAudio(); }

    // Fills the whole buffer with seeded noise, so each loop's content is distinct and
    // reproducible and any sample taken from the wrong moment shows as a mismatch.
    VoiceHandle addLoop(double seconds, std::uint32_t seed)
    {
        const auto frames = static_cast<std::uint32_t>(seconds * kRate);
        const auto created = loops.createLoopWithBufferFrames(frames, seconds * 0.75, seconds * 0.1);
        EXPECT_TRUE(created.handle.has_value()) << created.error;
        LoopSlot* slot = loops.findLoopSlot(*created.handle);
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> noise(-0.5, 0.5);
        for (std::uint32_t i = 0; i < frames; ++i)
        {
            slot->bufferLeft[i] = noise(random);
            slot->bufferRight[i] = noise(random);
        }
        return *created.handle;
    }

    void startAudio()
    {
        // Commands queued by addLoop are applied and published on the test thread before the audio
        // thread takes over draining.
        runtime.drainControlCommands(false);
        runtime.publishControlStateSnapshotFromRt();
        running = true;
        audio = std::thread([this] { audioThread(); });
    }

    void stopAudio()
    {
        running = false;
        if (audio.joinable())
            audio.join();
    }

    void audioThread()
    {
        std::mt19937 random(7);
        std::uniform_real_distribution<double> noise(-0.5, 0.5);
        std::vector<double> inL(kBlock), inR(kBlock), outL(kBlock), outR(kBlock);
        while (running)
        {
            runtime.setDrainingOnAudioThread(true);
            runtime.drainControlCommands(true);
            runtime.setDrainingOnAudioThread(false);
            // When the capture finishes at this boundary, the buffers are copied before
            // processBlock writes into them again, giving the exact state the chunk must hold.
            if (capture.serviceAtBlockBoundary())
                takeBuffers();
            for (std::uint32_t i = 0; i < kBlock; ++i)
            {
                inL[i] = noise(random);
                inR[i] = noise(random);
            }
            engine.processBlock({inL.data(), inR.data(), outL.data(), outR.data(), kBlock});
            ++blocksDuringSave;
            // Leaves the saving thread time on a busy machine, as a real device would.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    void takeBuffers()
    {
        atFinish.clear();
        for (const LoopSlot& slot : loops.slots())
        {
            // Interleaved left/right floats, the layout sameSamples compares against the saved
            // samples.
            std::vector<float> interleaved(2 * slot.bufferLeft.size());
            for (std::size_t i = 0; i < slot.bufferLeft.size(); ++i)
            {
                interleaved[2 * i] = static_cast<float>(slot.bufferLeft[i]);
                interleaved[2 * i + 1] = static_cast<float>(slot.bufferRight[i]);
            }
            atFinish.push_back(std::move(interleaved));
        }
    }

    StateChunkV2 save(LiveStateCapture::Report& report)
    {
        std::vector<std::uint8_t> bytes;
        std::string error;
        // The encoder asks for its size through the callback, which grows bytes and returns where
        // to write; the result is then decoded so tests compare loops, not bytes.
        const bool encoded = capture.encodeStateChunkV2(
            [&bytes](std::size_t size)
            {
                bytes.resize(size);
                return bytes.data();
            },
            error, &report);
        EXPECT_TRUE(encoded) << error;
        StateChunkV2 decoded;
        EXPECT_TRUE(decodeStateChunkV2(bytes.data(), bytes.size(), decoded, error)) << error;
        return decoded;
    }
};

// A size mismatch reports sample 0; otherwise the first differing index, compared exactly, since
// both sides hold the same float conversion.
bool sameSamples(const LargePageVector<float>& saved, const std::vector<float>& expected, std::size_t& firstDiff)
{
    if (saved.size() != expected.size())
    {
        firstDiff = 0;
        return false;
    }
    for (std::size_t i = 0; i < saved.size(); ++i)
        if (saved[i] != expected[i])
        {
            firstDiff = i;
            return false;
        }
    return true;
}

TEST(LiveStateCapture, LoopsRecordedDuringTheSaveHoldTheirAudioOfOneBlockBoundary)
{
    RunningSession s;
    const VoiceHandle overdubbed = s.addLoop(6.0, 1);
    const VoiceHandle reversed = s.addLoop(3.0, 2);
    const VoiceHandle playing = s.addLoop(4.0, 3);
    // Two loops keep writing during the save, one overdubbing with keep gain 0.5 and one recording
    // backwards at rate -1.7, while a third only plays.
    s.engine.commandLoop(overdubbed, Engine::LoopCommand::Record);
    s.engine.setBufferKeepGain(overdubbed, 0.5);
    s.engine.setPlaybackRate(reversed, -1.7);
    s.engine.commandLoop(reversed, Engine::LoopCommand::Record);
    s.engine.commandLoop(playing, Engine::LoopCommand::Play);
    s.startAudio();
    // Lets the audio thread run a while before the save begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    LiveStateCapture::Report report;
    const StateChunkV2 saved = s.save(report);
    // The audio thread is joined before atFinish is read, so it no longer writes that vector.
    s.stopAudio();

    EXPECT_TRUE(report.ranBesideAudio);
    EXPECT_TRUE(report.finishedOnAudioThread);
    EXPECT_EQ(s.suspendCalls, 0) << "the save held processing";
    ASSERT_EQ(saved.loops.size(), 3u);
    ASSERT_EQ(s.atFinish.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
    {
        std::size_t diff = 0;
        EXPECT_TRUE(sameSamples(saved.loops[i].samples, s.atFinish[i], diff))
            << "loop " << i << " differs first at sample " << diff;
    }
    // The recording loops kept writing while the save ran, or this proves nothing.
    EXPECT_GT(report.pagesCopiedAgain + report.pagesCopiedByAudioThread, 0u);
}

TEST(LiveStateCapture, WithNoAudioThreadTheSaveHoldsProcessingAndEqualsTheSuspendedEncode)
{
    RunningSession s;
    s.addLoop(2.0, 4);
    s.addLoop(1.0, 5);
    // With no audio thread, commands are drained and state published by hand, as startAudio does.
    s.runtime.drainControlCommands(false);
    s.runtime.publishControlStateSnapshotFromRt();

    LiveStateCapture::Report report;
    std::vector<std::uint8_t> live;
    std::string error;
    ASSERT_TRUE(s.capture.encodeStateChunkV2(
        [&live](std::size_t size)
        {
            live.resize(size);
            return live.data();
        },
        error, &report))
        << error;
    EXPECT_FALSE(report.ranBesideAudio);
    // No audio thread served the capture, so it ran through the suspend callback, called twice.
    EXPECT_EQ(s.suspendCalls, 2);

    std::vector<std::uint8_t> suspended;
    ASSERT_TRUE(s.session.encodeStateChunkV2(suspended, error)) << error;
    // The held-processing save must match the suspended session encode byte for byte.
    EXPECT_TRUE(live == suspended);
}

} // namespace
} // namespace tolv::state
