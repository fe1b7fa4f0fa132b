/*
 * Tests for writing a loop export: a stereo 32-bit float WAV, a JSON metadata file, and the two
 * written as a pair. Each TEST_F runs in its own new temporary folder, so listing that folder
 * after a call shows both the target files and any leftover temporary file. The tests pin the
 * exact WAV bytes and JSON text, and check that refused arguments create nothing. They also check
 * the replacement rules: a failed write keeps the previous file, and a pair export never leaves a
 * new WAV beside a JSON that could not be put in place. Snapshots come either from snapshotOf or
 * from LoopEditing::captureExportSnapshot.
 */
#include "engine/files/LoopExport.h"
#include "engine/facade/LoopEditing.h"
#include "engine/files/LoopLoad.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace
{

using namespace tolv;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Fixture that gives every test an empty private directory and deletes it with all its contents
// afterwards.
class ExportFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so it needs the
        // writable buffer that std::string::data() gives. The ASSERT in SetUp stops the test
        // before any file is written when creation fails.
        std::string pattern = (fs::temp_directory_path() / "tolv-export-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    std::string path(const std::string& name) const { return (folder / name).string(); }

    // Lists the folder's top level by file name only. Comparing this with an exact set is how the
    // tests prove that no temporary or stray file survives a write.
    std::set<std::string> entries() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }

    // Reads the whole file in binary mode; a file that cannot be opened yields an empty vector
    // rather than an error.
    static Bytes readBytes(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static std::string readText(const std::string& file)
    {
        const Bytes bytes = readBytes(file);
        return std::string(bytes.begin(), bytes.end());
    }
    // The temporary stream is flushed and closed at the end of the statement, so the text is on
    // disk before the next line runs.
    static void writeText(const std::string& file, const std::string& text) { std::ofstream(file) << text; }

    fs::path folder;
};

// Builds a snapshot with zero-filled left and right channels of bufferFrames samples and copies
// the two spans into the four frame fields. Tests that only look at the spans pass 0 frames.
LoopEditing::ExportSnapshot snapshotOf(std::uint32_t bufferFrames, FrameSpan loop, FrameSpan recorded)
{
    LoopEditing::ExportSnapshot s;
    s.left.assign(bufferFrames, 0.0);
    s.right.assign(bufferFrames, 0.0);
    s.bufferFrames = bufferFrames;
    s.loopStartFrame = loop.start;
    s.loopEndFrame = loop.end;
    s.recordedStartFrame = recorded.start;
    s.recordedEndFrame = recorded.end;
    return s;
}

TEST_F(ExportFolder, WavHoldsTheHeaderAndInterleavedFloatFramesExactly)
{
    const std::vector<double> left{0.5, -1.0, 0.1};
    const std::vector<double> right{-0.5, 1.0, 0.25};
    // Three frames at 48000 Hz give a 44-byte header followed by 24 bytes of samples, each frame
    // left then right as 4-byte little-endian floats.
    ASSERT_TRUE(writeStereoPcmWav(path("a.wav"), left, right, 48000.0).ok());

    const Bytes expected{
        'R',  'I',  'F',  'F',  60, 0, 0,    0,    // 8 * 3 + 36
        'W',  'A',  'V',  'E',                     // form
        'f',  'm',  't',  ' ',  16, 0, 0,    0,    // a 16-byte fmt chunk
        3,    0,    2,    0,                       // IEEE float, two channels
        0x80, 0xBB, 0,    0,                       // 48000
        0x00, 0xDC, 0x05, 0,                       // 384000 bytes per second
        8,    0,    32,   0,                       // block align, bits
        'd',  'a',  't',  'a',  24, 0, 0,    0,    // 8 * 3
        0,    0,    0,    0x3F, 0,  0, 0,    0xBF, // 0.5f, -0.5f
        0,    0,    0x80, 0xBF, 0,  0, 0x80, 0x3F, // -1.0f, 1.0f
        0xCD, 0xCC, 0xCC, 0x3D, 0,  0, 0x80, 0x3E, // 0.1f, 0.25f
    };
    EXPECT_EQ(readBytes(path("a.wav")), expected);
    // Only a.wav remains, so a successful write leaves no temporary file behind.
    EXPECT_EQ(entries(), std::set<std::string>{"a.wav"});
}

TEST_F(ExportFolder, WavWritesTheRateRoundedToWholeHertz)
{
    const std::vector<double> none;
    // With no frames the file is header only, 44 bytes. Bytes 24 to 31 hold the sample rate and
    // the byte rate, so 44099.6 must be stored as 44100, with a byte rate of 44100 × 8 = 352800.
    ASSERT_TRUE(writeStereoPcmWav(path("a.wav"), none, none, 44099.6).ok());
    const Bytes bytes = readBytes(path("a.wav"));
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_EQ(Bytes(bytes.begin() + 24, bytes.begin() + 32),
              (Bytes{0x44, 0xAC, 0, 0, 0x20, 0x62, 0x05, 0})); // 44100, 352800
}

TEST_F(ExportFolder, MetadataIsSortedTwoSpaceJsonWithTrailingLineFeed)
{
    // Audio imported from 44.1 kHz plays at a base rate that keeps its pitch
    // in a 48 kHz engine; the metadata names the original rate.
    const double source = loopExportSourceSampleRate(48000.0, basePlaybackRateForSource(44100.0, 48000.0));
    // Buffer of 192000 frames, loop at 48000–96000, recording at 24000–120000. The seconds are
    // 48000/48000 = 1.0 and 96000/48000 = 2.0, the pre-roll is 48000 − 24000 = 24000 and the
    // post-roll is 120000 − 96000 = 24000. The expected source rate of 44100 equals 48000 ×
    // 0.91875.
    const auto snapshot = snapshotOf(192000, {48000, 96000}, {24000, 120000});
    ASSERT_TRUE(writeLoopExportMetadataJson(path("a.json"), snapshot, 48000.0, source).ok());
    // Keys come in alphabetical order, one per line, indented by two spaces. Whole seconds keep a
    // ".0", frame counts and rates are written as integers, and the text ends with a line feed.
    EXPECT_EQ(readText(path("a.json")), "{\n"
                                        "  \"loopEndFrame\": 96000,\n"
                                        "  \"loopEndSeconds\": 2.0,\n"
                                        "  \"loopStartFrame\": 48000,\n"
                                        "  \"loopStartSeconds\": 1.0,\n"
                                        "  \"postRollFrames\": 24000,\n"
                                        "  \"preRollFrames\": 24000,\n"
                                        "  \"recordedEndFrame\": 120000,\n"
                                        "  \"recordedStartFrame\": 24000,\n"
                                        "  \"sampleRateHz\": 48000,\n"
                                        "  \"sourceSampleRateHz\": 44100\n"
                                        "}\n");
}

TEST(LoopExportMetadata, RollsAreZeroWhenTheRecordingLiesInsideTheRegion)
{
    struct Case
    {
        FrameSpan loop, recorded;
        std::uint32_t pre, post;
    };
    // The rolls are how far the recording reaches before and after the loop, and zero when it
    // stays inside. In the last row the recording 0–50000 starts 48000 frames before the loop
    // start at 48000, but ends before the loop end at 96000, so the post-roll is 0.
    const Case cases[] = {
        {{48000, 96000}, {24000, 120000}, 24000, 24000},
        {{48000, 96000}, {48000, 96000}, 0, 0},
        {{48000, 96000}, {60000, 90000}, 0, 0},
        {{48000, 96000}, {0, 50000}, 48000, 0},
    };
    for (const Case& c : cases)
    {
        const auto snapshot = snapshotOf(0, c.loop, c.recorded);
        EXPECT_EQ(loopExportPreRollFrames(snapshot), c.pre) << c.recorded.start;
        EXPECT_EQ(loopExportPostRollFrames(snapshot), c.post) << c.recorded.end;
    }
}

TEST_F(ExportFolder, BothFilesOfAFourSecondBufferWhateverItsRegion)
{
    LoopEditing editing(1);
    std::vector<double> left(192000, 0.25), right(192000, -0.25);
    // Voice 0 gets 192000 frames, four seconds at 48000 Hz, with a constant value per channel. Its
    // loop region is then set to 48000–96000, one second in the middle.
    ASSERT_TRUE(editing.setVoiceStorage(0, left.data(), right.data(), 192000).ok());
    ASSERT_TRUE(editing.setLoopRegion(0, 48000, 96000).ok());
    const auto snapshot = editing.captureExportSnapshot(0);
    ASSERT_TRUE(snapshot.status.ok());
    ASSERT_TRUE(writeLoopExportFiles(path("a.wav"), path("a.json"), snapshot.value, 48000.0, 48000.0).ok());
    // The WAV holds the whole buffer, 44 + 8 × 192000 bytes, not just the 48000 frames of the loop
    // region.
    EXPECT_EQ(fs::file_size(path("a.wav")), 44u + 8u * 192000u);
    EXPECT_EQ(entries(), (std::set<std::string>{"a.json", "a.wav"}));
}

TEST_F(ExportFolder, RefusedArgumentsWriteNothing)
{
    const std::vector<double> two{0.0, 0.0}, three{0.0, 0.0, 0.0};
    const auto snapshot = snapshotOf(2, {0, 2}, {0, 2});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string missing = path("missing/a.wav");

    // Each bad rate is tried on the WAV writer and on both rate arguments of the JSON writer, the
    // sample rate and the source rate. Every call must report InvalidArgument instead of writing a
    // file.
    for (double rate : {0.0, -48000.0, 0.3, nan, inf, 1e12})
    {
        EXPECT_EQ(writeStereoPcmWav(path("a.wav"), two, two, rate).code, StatusCode::InvalidArgument) << rate;
        EXPECT_EQ(writeLoopExportMetadataJson(path("a.json"), snapshot, rate, 48000.0).code,
                  StatusCode::InvalidArgument)
            << rate;
        EXPECT_EQ(writeLoopExportMetadataJson(path("a.json"), snapshot, 48000.0, rate).code,
                  StatusCode::InvalidArgument)
            << rate;
    }
    EXPECT_EQ(writeStereoPcmWav("", two, two, 48000.0).code, StatusCode::InvalidArgument);
    // Channels of different lengths, two samples against three, are refused.
    EXPECT_EQ(writeStereoPcmWav(path("a.wav"), two, three, 48000.0).code, StatusCode::InvalidArgument);
    EXPECT_EQ(writeLoopExportMetadataJson("", snapshot, 48000.0, 48000.0).code, StatusCode::InvalidArgument);
    // A target inside a directory that does not exist is refused with InvalidArgument, the same
    // code as a bad value. The pair writer fails the same way when only its WAV path is bad.
    EXPECT_EQ(writeStereoPcmWav(missing, two, two, 48000.0).code, StatusCode::InvalidArgument);
    EXPECT_EQ(writeLoopExportMetadataJson(missing, snapshot, 48000.0, 48000.0).code,
              StatusCode::InvalidArgument);
    EXPECT_EQ(writeLoopExportFiles(missing, path("a.json"), snapshot, 48000.0, 48000.0).code,
              StatusCode::InvalidArgument);
    // None of the refused calls created anything, not even a temporary file.
    EXPECT_TRUE(entries().empty());
}

// A write that fails part way (here: the file size limit) keeps the old file
// and leaves no temporary file.
TEST_F(ExportFolder, AFailedWriteKeepsTheExistingFile)
{
    // Recognisable old contents, read back at the end to prove that neither file was touched.
    writeText(path("a.wav"), "old wav");
    writeText(path("a.json"), "old json");
    // 4096 frames make a WAV of 44 + 8 × 4096 = 32812 bytes, far beyond the 1000-byte limit set
    // below.
    const auto snapshot = snapshotOf(4096, {0, 4096}, {0, 4096});

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. Ignoring it
    // makes the write fail with an error instead, so the writer's own status can be checked.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 1000;
    // Only the soft limit is lowered. Both it and the signal handler are put back before any
    // expectation, so later tests run without the limit.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const Status wav = writeStereoPcmWav(path("a.wav"), snapshot.left, snapshot.right, 48000.0);
    const Status both = writeLoopExportFiles(path("a.wav"), path("a.json"), snapshot, 48000.0, 48000.0);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    // Running out of room part way reports InvalidState, unlike the InvalidArgument of a bad path
    // or value.
    EXPECT_EQ(wav.code, StatusCode::InvalidState);
    EXPECT_EQ(both.code, StatusCode::InvalidState);
    EXPECT_EQ(readText(path("a.wav")), "old wav");
    EXPECT_EQ(readText(path("a.json")), "old json");
    // The folder still holds exactly the two old files, so the partly written temporary output was
    // removed.
    EXPECT_EQ(entries(), (std::set<std::string>{"a.json", "a.wav"}));
}

// The WAV is not replaced when its JSON cannot be written, so that the pair
// on disk always belongs together.
TEST_F(ExportFolder, AnExportWhoseJsonFailsKeepsTheOldWav)
{
    writeText(path("a.wav"), "old wav");
    fs::create_directory(path("a.json"));
    const auto snapshot = snapshotOf(16, {0, 16}, {0, 16});
    // The JSON path lies in a directory that does not exist, so the pair export fails and a.wav
    // keeps its old text.
    EXPECT_EQ(writeLoopExportFiles(path("a.wav"), path("missing/a.json"), snapshot, 48000.0, 48000.0).code,
              StatusCode::InvalidArgument);
    EXPECT_EQ(readText(path("a.wav")), "old wav");

    // A target that cannot be replaced (a folder) fails at the last step.
    EXPECT_EQ(writeLoopExportMetadataJson(path("a.json"), snapshot, 48000.0, 48000.0).code,
              StatusCode::InvalidArgument);
    // The directory at a.json is still in place after the refused replacement, and no temporary
    // file was left beside it.
    EXPECT_TRUE(fs::is_directory(path("a.json")));
    EXPECT_EQ(entries(), (std::set<std::string>{"a.json", "a.wav"}));
}

// The WAV goes into place first; when the JSON then cannot replace its
// target, the WAV that was there comes back, or none stays when there was
// none.
TEST_F(ExportFolder, AnExportWhoseJsonCannotTakeItsPlaceLeavesNoNewWav)
{
    writeText(path("a.wav"), "old wav");
    // Directories stand where the two JSON files should go, so each pair's WAV can be written but
    // its JSON can never take its place.
    fs::create_directory(path("a.json"));
    fs::create_directory(path("b.json"));
    const auto snapshot = snapshotOf(16, {0, 16}, {0, 16});
    EXPECT_EQ(writeLoopExportFiles(path("a.wav"), path("a.json"), snapshot, 48000.0, 48000.0).code,
              StatusCode::InvalidArgument);
    // After the failure the earlier a.wav is back, with its old text.
    EXPECT_EQ(readText(path("a.wav")), "old wav");
    EXPECT_EQ(writeLoopExportFiles(path("b.wav"), path("b.json"), snapshot, 48000.0, 48000.0).code,
              StatusCode::InvalidArgument);
    // No b.wav appears, because none existed before that failed pair export.
    EXPECT_EQ(entries(), (std::set<std::string>{"a.json", "a.wav", "b.json"}));

    // Both land when both can.
    writeText(path("c.json"), "old json");
    // With c.json an ordinary file, both files land: a.wav becomes 44 + 16 × 8 = 172 bytes and
    // c.json gets new text.
    ASSERT_TRUE(writeLoopExportFiles(path("a.wav"), path("c.json"), snapshot, 48000.0, 48000.0).ok());
    EXPECT_EQ(fs::file_size(path("a.wav")), 44u + 16u * 8u);
    EXPECT_NE(readText(path("c.json")), "old json");
    EXPECT_EQ(entries(), (std::set<std::string>{"a.json", "a.wav", "b.json", "c.json"}));
}

TEST_F(ExportFolder, ReplacesAnExistingFileWhole)
{
    // A 1000-byte file is replaced by a one-frame WAV of 44 + 8 = 52 bytes, so no tail of the old
    // content survives.
    writeText(path("a.wav"), std::string(1000, 'x'));
    const std::vector<double> one{0.0};
    ASSERT_TRUE(writeStereoPcmWav(path("a.wav"), one, one, 48000.0).ok());
    EXPECT_EQ(fs::file_size(path("a.wav")), 52u);
    EXPECT_EQ(entries(), std::set<std::string>{"a.wav"});
}

} // namespace
