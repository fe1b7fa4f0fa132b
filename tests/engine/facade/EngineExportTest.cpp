/*
 * Tests exporting a loop to WAV and JSON, capturing its buffer and spans, and loading dumps back
 * into loops with loadLoopDump and loadLoopAudio. RecordedLoop fills a loop's buffer with
 * different left and right curves and then loads a dump, so each test starts from known audio and
 * spans. The tests run a block after loading before reading a loop back. A refused dump must leave
 * both the audio and the spans as they were.
 */
#include "EngineTestSupport.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{

using namespace tolv;
using tolv::testing::EngineRig;

std::string temporaryFolder()
{
    char pattern[] = "/tmp/tolv-export-XXXXXX";
    // mkdtemp replaces XXXXXX with a unique suffix, creates the folder and writes into the
    // pattern, so the pattern must be a writable array.
    return mkdtemp(pattern);
}

// A recorded loop: material in the buffer, region [1 s, 2 s), recorded
// span [0.5 s, 2.5 s).
struct RecordedLoop : EngineRig
{
    RecordedLoop()
    {
        loop = createLoop(1.0, 1.0, 4.0);
        for (std::size_t i = 0; i < bufferLeft(0).size(); ++i)
        {
            bufferLeft(0)[i] = std::sin(0.001 * i);
            bufferRight(0)[i] = std::cos(0.0013 * i);
        }
        std::vector<double> dumpLeft(bufferLeft(0)), dumpRight(bufferRight(0));
        // 192000 frames is 4 s at 48 kHz. The region is 48000..96000 and the recorded span is
        // 24000..120000 frames. The dump reads from copies of the buffers.
        Engine::LoopDumpData dump{dumpLeft.data(), dumpRight.data(), 192000, 48000, 96000,
                                  24000,           120000,           48000,  0};
        EXPECT_TRUE(engine.loadLoopDump(loop, dump).ok());
        run(256);
    }
    VoiceHandle loop;
};

TEST(EngineExport, ExportWritesTheWholeBufferAndTheSpans)
{
    RecordedLoop rig;
    const std::string folder = temporaryFolder();
    const std::string wav = folder + "/loop.wav";
    const std::string json = folder + "/loop.json";
    ASSERT_TRUE(rig.engine.exportLoopSnapshot(rig.loop, wav, json).ok());
    // A 44-byte header, then two channels of four-byte samples for each of the 192000 frames.
    EXPECT_EQ(std::filesystem::file_size(wav), 44u + 8u * 192000u);
    std::ifstream metadata(json);
    const std::string text((std::istreambuf_iterator<char>(metadata)), std::istreambuf_iterator<char>());
    // Pre-roll is 48000 - 24000 and post-roll is 120000 - 96000, each 24000 frames.
    EXPECT_NE(text.find("\"preRollFrames\": 24000"), std::string::npos) << text;
    EXPECT_NE(text.find("\"postRollFrames\": 24000"), std::string::npos) << text;
    EXPECT_NE(text.find("\"sourceSampleRateHz\": 48000"), std::string::npos) << text;

    // An empty WAV path, or a folder that does not exist, is refused with InvalidArgument.
    EXPECT_EQ(rig.engine.exportLoopSnapshot(rig.loop, "", json).code, StatusCode::InvalidArgument);
    EXPECT_EQ(
        rig.engine.exportLoopSnapshot(rig.loop, folder + "/missing/loop.wav", folder + "/missing/loop.json")
            .code,
        StatusCode::InvalidArgument);
    std::filesystem::remove_all(folder);
}

TEST(EngineExport, ACapturedLoopLoadsBackIntoAnIdenticalLoop)
{
    RecordedLoop rig;
    const auto captured = rig.engine.captureLoopExport(rig.loop);
    ASSERT_TRUE(captured.status.ok());
    const auto& s = captured.value;

    const VoiceHandle copy = rig.createLoop(0.0, 1.0, 4.0);
    Engine::LoopDumpData dump{s.left.data(),      s.right.data(), s.bufferFrames,
                              s.loopStartFrame,   s.loopEndFrame, s.recordedStartFrame,
                              s.recordedEndFrame, 48000,          0};
    ASSERT_TRUE(rig.engine.loadLoopDump(copy, dump).ok());
    rig.run(256);
    const auto again = rig.engine.captureLoopExport(copy);
    ASSERT_TRUE(again.status.ok());
    EXPECT_EQ(again.value.left, s.left);
    EXPECT_EQ(again.value.right, s.right);
    EXPECT_EQ(again.value.loopStartFrame, s.loopStartFrame);
    EXPECT_EQ(again.value.loopEndFrame, s.loopEndFrame);
    EXPECT_EQ(again.value.recordedStartFrame, s.recordedStartFrame);
    EXPECT_EQ(again.value.recordedEndFrame, s.recordedEndFrame);
    // The copy's saved position reads 1.0 s, the captured loop start of 48000 frames at 48 kHz,
    // and playback stays off.
    EXPECT_DOUBLE_EQ(rig.engine.getSavedPosition(copy).value, 1.0);
    EXPECT_FALSE(rig.engine.getPlaybackEnabled(copy).value);
}

TEST(EngineExport, ADumpKeepsTheAudioOutsideItsRecordedSpan)
{
    // A new loop's own region is still pending when the dump loads; the dump's
    // narrower span must not make that region, or a whole-audio one, clear audio.
    EngineRig rig;
    const VoiceHandle loop = rig.createLoop(0.0, 1.0, 4.0);
    std::vector<double> audio(192000, 0.25);
    // The region equals the recorded span, 48000..96000, and the whole buffer of 0.25 must survive
    // the load.
    Engine::LoopDumpData dump{audio.data(), audio.data(), 192000, 48000, 96000, 48000, 96000, 48000, 0};
    ASSERT_TRUE(rig.engine.loadLoopDump(loop, dump).ok());
    rig.run(256);
    const auto loaded = rig.engine.captureLoopExport(loop);
    ASSERT_TRUE(loaded.status.ok());
    EXPECT_EQ(loaded.value.left, audio);
    EXPECT_EQ(loaded.value.loopStartFrame, 48000u);
    EXPECT_EQ(loaded.value.loopEndFrame, 96000u);
}

TEST(EngineExport, AudioFromAnotherRateKeepsItsPitchAndABadDumpChangesNothing)
{
    EngineRig rig;
    const VoiceHandle loop = rig.createLoop(1.0, 1.0, 4.0);
    std::vector<double> audio(44100, 0.5);
    ASSERT_TRUE(rig.engine.loadLoopAudio(loop, {audio.data(), audio.data(), 44100, 44100.0}).ok());
    rig.run(256);
    // A 44.1 kHz file in a 48 kHz engine plays at 44100 / 48000, about 0.919 of normal rate, so
    // its pitch is kept.
    EXPECT_DOUBLE_EQ(rig.engine.getLoopSnapshot(loop).basePlaybackRate, 44100.0 / 48000.0);

    const auto before = rig.engine.captureLoopExport(loop);
    // s < rs: refused, loop untouched.
    Engine::LoopDumpData bad{audio.data(), audio.data(), 44100, 100, 200, 150, 300, 48000, 0};
    EXPECT_EQ(rig.engine.loadLoopDump(loop, bad).code, StatusCode::InvalidArgument);
    // Too long for the buffer: refused before anything changes.
    std::vector<double> longAudio(200000, 0.1);
    Engine::LoopDumpData tooLong{longAudio.data(), longAudio.data(), 200000, 0, 1000, 0, 200000, 48000, 0};
    EXPECT_EQ(rig.engine.loadLoopDump(loop, tooLong).code, StatusCode::InvalidArgument);
    // A block runs, so any change the refused loads had made would show in the capture.
    rig.run(256);
    const auto after = rig.engine.captureLoopExport(loop);
    EXPECT_EQ(after.value.left, before.value.left);
    EXPECT_EQ(after.value.loopEndFrame, before.value.loopEndFrame);
}

} // namespace

namespace
{

// A dump of the loop's own buffer (as a duplicate made on the copied buffer
// loads it) keeps the audio instead of reading what it overwrites.
TEST(EngineExport, ADumpOfTheLoopsOwnBufferLoadsInPlace)
{
    EngineRig rig;
    const VoiceHandle loop = rig.createLoop(0.0, 1.0, 2.0);
    for (std::size_t i = 0; i < rig.bufferLeft(0).size(); ++i)
    {
        rig.bufferLeft(0)[i] = 1e-5 * static_cast<double>(i);
        rig.bufferRight(0)[i] = -1e-5 * static_cast<double>(i);
    }
    const std::vector<double> before = rig.bufferLeft(0);
    // The dump points at the loop's own buffers. The region is 24000..72000 (0.5 s to 1.5 s), and
    // the recorded span is the whole 96000 frames.
    Engine::LoopDumpData dump{rig.bufferLeft(0).data(), rig.bufferRight(0).data(), 96000, 24000, 72000, 0, 96000,
                              48000, 0};
    ASSERT_TRUE(rig.engine.loadLoopDump(loop, dump).ok());
    // Loading in place leaves every sample as it was.
    EXPECT_EQ(rig.bufferLeft(0), before);
    rig.run(256);
    const auto window = rig.engine.getLoopBoundaries(loop);
    EXPECT_DOUBLE_EQ(window.startSeconds, 0.5);
    EXPECT_DOUBLE_EQ(window.endSeconds, 1.5);
}

} // namespace
