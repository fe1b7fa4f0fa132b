/*
 * Tests the grid runtime against fake serial grids on pseudo-terminals, reached directly or
 * through symlinks in a temporary device folder. The parameterised suite runs each case twice:
 * once on the built-in serial library and once on the system library. The system runs are skipped
 * when that library is missing or rejects a pseudo-terminal. Keys arrive only through poll, so
 * tests that expect keys keep polling until enough have been recorded. Further cases check listing
 * and retry rules, the frame parser and the serial check on their own.
 */
#include "Eventually.h"
#include "RecordedKey.h"
#include "FakeSerialGrid.h"

#include "grid/GridRuntime.h"
#include "grid/SerialGridProtocol.h"
#include "grid/SerialMonomeLibrary.h"
#include "grid/SystemMonomeLibrary.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

using tolv::monome::GridRuntime;
using tolv::monome::MonomeLibrary;
using tolv::monome::test::eventually;
using tolv::monome::test::FakeSerialGrid;
namespace fs = std::filesystem;

namespace
{
using Key = tolv::monome::test::RecordedKey;

// A folder of device nodes that link to the fake grids' pseudo-terminals.
class DeviceFolder
{
public:
    DeviceFolder()
    {
        // mkdtemp rewrites the trailing X characters in place, so the pattern must be a writable
        // array rather than a string literal.
        char pattern[] = "/tmp/tolv-grid-devXXXXXX";
        folder = ::mkdtemp(pattern);
    }
    ~DeviceFolder() { fs::remove_all(folder); }
    std::string link(const std::string& name, const std::string& target)
    {
        const auto path = folder + "/" + name;
        fs::create_symlink(target, path);
        return path;
    }
    const std::string& path() const { return folder; }

private:
    std::string folder;
};

// The same tests run on our own serial protocol and, when installed, on the system library.
class GridRuntimeTest : public ::testing::TestWithParam<const char*>
{
protected:
    void SetUp() override
    {
        // GTEST_SKIP inside SetUp stops the test body from running, so every system-library case
        // is skipped whole when loading returns null.
        if (std::string(GetParam()) == "system")
        {
            systemLibrary = tolv::monome::loadSystemMonomeLibrary();
            if (systemLibrary == nullptr)
                GTEST_SKIP() << "libmonome is not installed";
            library = systemLibrary.get();
        }
        else
            library = &builtIn;
        runtime = std::make_unique<GridRuntime>(*library, devices.path());
        runtime->setKeyHandler([this](std::uint32_t x, std::uint32_t y, bool pressed) { keys.push_back({x, y, pressed}); });
    }

    void connectOrSkip(const std::string& path)
    {
        // A failed connect is excused only for the system library; on the built-in one it falls
        // through to the assertion and fails the test.
        if (!runtime->connect(path) && library != &builtIn)
            GTEST_SKIP() << "the system library refuses a pseudo-terminal (it has no USB serial number)";
        ASSERT_TRUE(runtime->isConnected());
    }

    void pollForKeys(std::size_t n)
    {
        // At most 100 polls, each with a timeout of 20, so a key that never arrives ends the wait
        // instead of hanging the test.
        for (int i = 0; i < 100 && keys.size() < n; ++i)
            ASSERT_TRUE(runtime->poll(20));
    }

    tolv::monome::SerialMonomeLibrary builtIn;
    std::unique_ptr<MonomeLibrary> systemLibrary;
    MonomeLibrary* library = nullptr;
    DeviceFolder devices;
    std::unique_ptr<GridRuntime> runtime;
    std::vector<Key> keys;
};
} // namespace

TEST_P(GridRuntimeTest, OpensWithTheHandshakeAndReadsIdAndSize)
{
    FakeSerialGrid grid(16, 8, "m1000123");
    ASSERT_TRUE(grid.isOpen());
    connectOrSkip(grid.path());

    const auto info = runtime->connectedDevice();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->path, grid.path());
    EXPECT_EQ(info->serial, "m1000123");
    EXPECT_EQ(info->cols, 16);
    EXPECT_EQ(info->rows, 8);
    EXPECT_FALSE(info->protocol.empty());
    // The handshake must produce frames of these three types; only their presence is checked, not
    // their order or payload.
    EXPECT_FALSE(grid.framesOfType(0x00).empty());
    EXPECT_FALSE(grid.framesOfType(0x01).empty());
    EXPECT_FALSE(grid.framesOfType(0x05).empty());
    // Connecting switches every LED off.
    ASSERT_TRUE(eventually([&] { return !grid.framesOfType(0x19).empty(); }));
    EXPECT_EQ(grid.framesOfType(0x19).front().payload, std::vector<std::uint8_t>{0});
}

TEST_P(GridRuntimeTest, DeliversKeyDownAndUp)
{
    FakeSerialGrid grid(16, 8, "m1000123");
    connectOrSkip(grid.path());
    grid.sendKey(15, 7, true);
    grid.sendKey(15, 7, false);
    grid.sendKey(0, 1, true);
    pollForKeys(3);
    EXPECT_EQ(keys, (std::vector<Key>{{15, 7, true}, {15, 7, false}, {0, 1, true}}));
}

TEST_P(GridRuntimeTest, PacksLevelMapsFirstLedInTheHighNibble)
{
    FakeSerialGrid grid(16, 8, "m1000123");
    connectOrSkip(grid.path());
    std::array<std::uint8_t, 64> levels{};
    for (std::size_t i = 0; i < levels.size(); ++i)
        levels[i] = static_cast<std::uint8_t>(i % 16);
    ASSERT_TRUE(runtime->ledLevelMap8x8(8, 0, levels.data()));
    ASSERT_TRUE(eventually([&] { return !grid.framesOfType(0x1A).empty(); }));
    const auto payload = grid.framesOfType(0x1A).front().payload;
    // Two offset bytes followed by 64 levels packed two per byte: 2 + 32 = 34.
    ASSERT_EQ(payload.size(), 34u);
    EXPECT_EQ(payload[0], 8);
    EXPECT_EQ(payload[1], 0);
    // Levels are i % 16, first LED in the high nibble: LEDs 0 and 1 give 0x01, and LEDs 62 and 63
    // have levels 14 and 15, giving 0xEF.
    EXPECT_EQ(payload[2], 0x01); // LEDs 0 and 1
    EXPECT_EQ(payload[3], 0x23);
    EXPECT_EQ(payload[33], 0xEF); // LEDs 62 and 63

    // A level of 99 goes out as 15, as the 0x18 payload checked below shows.
    EXPECT_TRUE(runtime->ledLevel(1, 2, 99));
    EXPECT_TRUE(runtime->led(3, 4, true));
    ASSERT_TRUE(eventually([&] { return !grid.framesOfType(0x11).empty(); }));
    EXPECT_EQ(grid.framesOfType(0x18).front().payload, (std::vector<std::uint8_t>{1, 2, 15}));
    EXPECT_EQ(grid.framesOfType(0x11).front().payload, (std::vector<std::uint8_t>{3, 4}));
}

TEST_P(GridRuntimeTest, ADeviceReadyOnlyAfter300MsIsConnectedByTheRetries)
{
    // The fake answers only after 300 ms, so connect must keep retrying its handshake at least
    // that long instead of giving up on the first silence.
    FakeSerialGrid grid(8, 8, "m1000124", std::chrono::milliseconds(300));
    connectOrSkip(grid.path());
    EXPECT_EQ(runtime->connectedDevice()->cols, 8);
}

TEST_P(GridRuntimeTest, AHangUpMakesPollReturnFalse)
{
    FakeSerialGrid grid(16, 8, "m1000123");
    connectOrSkip(grid.path());
    EXPECT_TRUE(runtime->poll(0));
    grid.hangUp();
    // Once the line is hung up, poll reports the lost device by returning false.
    EXPECT_FALSE(runtime->poll(100));
    // After disconnect, each call that needs a device returns false.
    runtime->disconnect();
    EXPECT_FALSE(runtime->poll(0));
    EXPECT_FALSE(runtime->clear());
    std::array<std::uint8_t, 64> levels{};
    EXPECT_FALSE(runtime->ledLevelMap8x8(0, 0, levels.data()));
}

TEST_P(GridRuntimeTest, ListsADeviceOnceAndConnectsItsFirstNode)
{
    FakeSerialGrid grid(16, 8, "m1000123");
    FakeSerialGrid other(8, 8, "m1000999");
    devices.link("tty.usbmodem1", grid.path());
    devices.link("cu.usbmodem1", grid.path());
    devices.link("ttyACM7", other.path());
    devices.link("ttyS0", other.path()); // not a USB serial name
    // Candidates come back as full paths in sorted order, so cu.usbmodem1 comes before
    // tty.usbmodem1, and ttyS0 is absent.
    EXPECT_EQ(tolv::monome::listCandidateDevices(devices.path()),
              (std::vector<std::string>{devices.path() + "/cu.usbmodem1", devices.path() + "/tty.usbmodem1",
                                        devices.path() + "/ttyACM7"}));

    // Each device is listed once by serial even though it is linked twice, and it keeps the first
    // path in list order, its cu. name.
    const auto listed = runtime->enumerateDevices();
    if (listed.empty() && library != &builtIn)
        GTEST_SKIP() << "the system library refuses a pseudo-terminal";
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].serial, "m1000123");
    EXPECT_EQ(listed[0].path, devices.path() + "/cu.usbmodem1");
    EXPECT_EQ(listed[1].serial, "m1000999");

    ASSERT_TRUE(runtime->connectFirstAvailable());
    EXPECT_EQ(runtime->connectedDevice()->path, devices.path() + "/cu.usbmodem1");
}

INSTANTIATE_TEST_SUITE_P(Libraries, GridRuntimeTest, ::testing::Values("builtin", "system"));

TEST(GridRuntimeRetries, ANodeThatIsNoGridIsNotWrittenToAgainUntilReplaced)
{
    tolv::monome::SerialMonomeLibrary library;
    DeviceFolder devices;
    FakeSerialGrid silent(16, 8, "m1", std::chrono::hours(1));
    devices.link("ttyUSB0", silent.path());
    GridRuntime runtime(library, devices.path());

    EXPECT_FALSE(runtime.connectFirstAvailable());
    const auto queriesAfterFirst = silent.framesOfType(0x00).size();
    // The node that already failed must receive no new 0x00 frames, so the count stays where the
    // first attempt left it.
    EXPECT_FALSE(runtime.connectFirstAvailable());
    EXPECT_EQ(silent.framesOfType(0x00).size(), queriesAfterFirst);

    // A grid plugged in where the silent device was is tried.
    FakeSerialGrid grid(16, 8, "m2");
    // Relinking the same name to a different pseudo-terminal makes the runtime try the node again,
    // and this time it connects.
    fs::remove(devices.path() + "/ttyUSB0");
    devices.link("ttyUSB0", grid.path());
    EXPECT_TRUE(runtime.connectFirstAvailable());
}

TEST(GridRuntimeRetries, AnEmptyOrMissingFolderHasNoCandidates)
{
    EXPECT_TRUE(tolv::monome::listCandidateDevices("/nonexistent-folder").empty());
    tolv::monome::SerialMonomeLibrary library;
    GridRuntime runtime(library, "/nonexistent-folder");
    EXPECT_FALSE(runtime.connectFirstAvailable());
    EXPECT_FALSE(runtime.isConnected());
    EXPECT_FALSE(runtime.poll(0));
}

TEST(SerialGridProtocol, OlderDevicesAreRecognisedBySerial)
{
    for (const char* serial : {"m64-0123", "m128-010", "m256-007", "mk0042", "m40h0001"})
        EXPECT_TRUE(tolv::monome::serial::isOlderProtocolSerial(serial)) << serial;
    for (const char* serial : {"m1000123", "m0000045", ""})
        EXPECT_FALSE(tolv::monome::serial::isOlderProtocolSerial(serial)) << serial;
}

TEST(SerialGridProtocol, ParserJoinsSplitFramesAndSkipsUnknownBytes)
{
    tolv::monome::serial::FrameParser parser;
    const std::uint8_t first[] = {0x21, 0x03};
    // The 0x04 completes the 0x21 frame held from the first chunk with payload {3, 4}. The 0x77 is
    // skipped as an unknown type. The last three bytes form a second frame of type 0x20.
    const std::uint8_t second[] = {0x04, 0x77, 0x20, 0x03, 0x04};
    EXPECT_TRUE(parser.feed(first, sizeof first).empty());
    const auto frames = parser.feed(second, sizeof second);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, 0x21);
    EXPECT_EQ(frames[0].payload, (std::vector<std::uint8_t>{3, 4}));
    EXPECT_EQ(frames[1].type, 0x20);
}
