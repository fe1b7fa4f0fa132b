/*
 * Tests the grid host end to end against a fake serialosc daemon on loopback UDP and, as a
 * fallback, fake serial grids linked into a temporary device folder. The fixture builds a host
 * whose key callback and optional render callback share one mutex with the test. The fixture also
 * captures the grid log so tests can count its lines. Cases cover discovery, quadrant-based LED
 * updates, keys, loss and return of a device, late devices, the serial fallback and single
 * ownership of the runtime per process.
 */
#include "Eventually.h"
#include "RecordedKey.h"
#include "FakeSerialGrid.h"
#include "FakeSerialOsc.h"
#include "LogCapture.h"

#include "grid/JuceMonomeHost.h"
#include "grid/SerialMonomeLibrary.h"

#include <gtest/gtest.h>

#include <filesystem>

using tolv::monome::OscMessage;
using tolv::monome::test::eventually;
using tolv::monome::test::FakeSerialGrid;
using tolv::monome::test::FakeSerialOsc;
using tolv::monome::test::LogCapture;
using Transport = JuceMonomeHost::Transport;

namespace
{
using Key = tolv::monome::test::RecordedKey;

// A grid host pointed at a fake daemon and at a device folder of its own.
class HostTest : public ::testing::Test
{
protected:
    HostTest()
    {
        char pattern[] = "/tmp/tolv-grid-hostXXXXXX";
        deviceFolder = ::mkdtemp(pattern);
    }
    ~HostTest() override
    {
        // Members die in reverse order, which would destroy keys, picture and mutex before host;
        // resetting host first keeps its callbacks from touching them once they are gone.
        host.reset();
        std::filesystem::remove_all(deviceFolder);
    }

    void startHost(bool withPicture = true)
    {
        JuceMonomeHost::RenderCallback render;
        // Without a picture the render callback stays empty, which the key test uses to see how
        // the host lights presses by itself.
        if (withPicture)
            render = [this](int cols, int rows, std::vector<float>& levels) {
                std::lock_guard<std::mutex> lock(mutex);
                // Each call rebuilds a row-major frame of cols * rows levels, so a cell index is x
                // + y * cols. Entries past the end are ignored, and later entries for the same
                // cell win.
                levels.assign(static_cast<std::size_t>(cols * rows), 0.0f);
                for (const auto& [cell, level] : picture)
                    if (cell < levels.size())
                        levels[cell] = level;
            };
        host = std::make_unique<JuceMonomeHost>(
            [this](std::uint32_t x, std::uint32_t y, bool pressed) {
                std::lock_guard<std::mutex> lock(mutex);
                keys.push_back({x, y, pressed});
            },
            render, JuceMonomeHost::Endpoints{daemon.serverPort(), &library, deviceFolder});
        host->start();
    }

    void setCell(std::size_t cell, float level)
    {
        std::lock_guard<std::mutex> lock(mutex);
        picture.emplace_back(cell, level);
    }

    std::vector<Key> receivedKeys()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return keys;
    }

    bool connected() { return host->getConnectionState().connected; }

    std::vector<OscMessage> levelMaps(const std::string& id)
    {
        std::vector<OscMessage> maps;
        for (const auto& message : daemon.messagesTo(id))
            if (message.address == "/monome/grid/led/level/map")
                maps.push_back(message);
        return maps;
    }

    LogCapture log;
    FakeSerialOsc daemon;
    tolv::monome::SerialMonomeLibrary library;
    std::string deviceFolder;
    std::unique_ptr<JuceMonomeHost> host;
    std::mutex mutex;
    std::vector<std::pair<std::size_t, float>> picture;
    std::vector<Key> keys;
};
} // namespace

TEST_F(HostTest, ConnectsThroughSerialoscAndSendsOnlyChangedQuadrants)
{
    // Added without announcing it, so the host must find the device by asking the daemon for its
    // list.
    daemon.addDevice({"m1", "monome 128", 16, 8}, false);
    startHost();
    ASSERT_TRUE(eventually([&] { return connected(); }));

    const auto state = host->getConnectionState();
    EXPECT_TRUE(state.ownsRuntime);
    EXPECT_EQ(state.transport, Transport::serialosc);
    EXPECT_EQ(state.path, "serialosc:m1");
    EXPECT_EQ(state.name, "monome 128");
    EXPECT_EQ(state.cols, 16);
    EXPECT_EQ(state.rows, 8);
    const auto rt = host->getRtConnectionState();
    EXPECT_TRUE(rt.ownsRuntime && rt.connected);
    EXPECT_EQ(rt.transport, Transport::serialosc);
    EXPECT_EQ(rt.cols, 16);
    EXPECT_EQ(rt.rows, 8);
    EXPECT_TRUE(eventually([&] { return log.count("[monome] using serialosc serialosc:m1 (16x8)") == 1; }));

    // The first frame sends both quadrants, dark as they are.
    ASSERT_TRUE(eventually([&] { return levelMaps("m1").size() >= 2; }));
    const auto first = levelMaps("m1");
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].intAt(0), 0);
    EXPECT_EQ(first[1].intAt(0), 8);

    // An unchanged picture costs no traffic.
    daemon.clearMessages("m1");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(daemon.messagesTo("m1").empty());

    // One changed cell on the right sends its quadrant only, never single LEDs.
    setCell(9 + 2 * 16, 1.0f);
    ASSERT_TRUE(eventually([&] { return !levelMaps("m1").empty(); }));
    // The pause lets any extra messages arrive first, so exactly one map and nothing else shows
    // that no per-LED messages were sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto maps = levelMaps("m1");
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].intAt(0), 8);
    EXPECT_EQ(maps[0].intAt(1), 0);
    EXPECT_EQ(maps[0].intAt(2 + 1 + 2 * 8), 15);
    EXPECT_EQ(daemon.messagesTo("m1").size(), 1u);
}

TEST_F(HostTest, ADeviceNotAMultipleOfEightGetsDarkBytesBeyondItsEdge)
{
    daemon.addDevice({"m1", "monome 128", 12, 10}, false);
    // Lighting every cell before the host starts makes the first frame the only change, so each
    // quadrant arrives once.
    for (std::size_t cell = 0; cell < 12 * 10; ++cell)
        setCell(cell, 1.0f);
    startHost();
    // A 12x10 grid needs quadrants at (0,0), (8,0), (0,8) and (8,8); in the last one only columns
    // 0 to 3 of rows 0 and 1 lie on the device.
    ASSERT_TRUE(eventually([&] { return levelMaps("m1").size() >= 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto maps = levelMaps("m1");
    ASSERT_EQ(maps.size(), 4u) << "four quadrants, each sent once";
    for (const auto& map : maps)
    {
        const int xOffset = map.intAt(0);
        const int yOffset = map.intAt(1);
        for (int k = 0; k < 8; ++k)
            for (int j = 0; j < 8; ++j)
            {
                const bool onDevice = xOffset + j < 12 && yOffset + k < 10;
                EXPECT_EQ(map.intAt(static_cast<std::size_t>(2 + k * 8 + j)), onDevice ? 15 : 0)
                    << "quadrant " << xOffset << "," << yOffset << " key " << j << "," << k;
            }
    }
}

TEST_F(HostTest, KeysReachTheCallbackAndLightPulsesOfAtMostLevelSix)
{
    daemon.addDevice({"m1", "monome 128", 16, 8}, false);
    startHost(false);
    ASSERT_TRUE(eventually([&] { return connected() && levelMaps("m1").size() >= 2; }));
    daemon.clearMessages("m1");

    // Column 20 is past the 16 columns, so only the two later events reach the callback.
    daemon.sendKey("m1", 20, 3, 1); // beyond the device: ignored
    daemon.sendKey("m1", 4, 3, 1);
    daemon.sendKey("m1", 4, 3, 0);
    ASSERT_TRUE(eventually([&] { return receivedKeys().size() >= 2; }));
    EXPECT_EQ(receivedKeys(), (std::vector<Key>{{4, 3, true}, {4, 3, false}}));

    // With no render callback the presses themselves light LEDs, and the brightest level sent must
    // lie between 1 and 6.
    ASSERT_TRUE(eventually([&] { return levelMaps("m1").size() >= 3; }));
    int brightest = 0;
    for (const auto& map : levelMaps("m1"))
        for (std::size_t i = 2; i < 66; ++i)
            brightest = std::max(brightest, map.intAt(i));
    EXPECT_GT(brightest, 0);
    EXPECT_LE(brightest, 6);
}

TEST_F(HostTest, ADeviceThatDisappearsAndReturnsIsConnectedAgain)
{
    daemon.addDevice({"m1", "monome 128", 16, 8}, false);
    startHost();
    ASSERT_TRUE(eventually([&] { return connected(); }));
    daemon.sendKey("m1", 2, 2, 1); // held when the device goes
    ASSERT_TRUE(eventually([&] { return receivedKeys().size() == 1; }));

    // Removing the device makes polls fail; after the grace window the host disconnects once and
    // sends a release for the key still held.
    daemon.removeDevice("m1");
    ASSERT_TRUE(eventually([&] { return !connected(); }));
    EXPECT_EQ(receivedKeys().back(), (Key{2, 2, false})) << "a held key is released at disconnect";
    EXPECT_EQ(host->getRtConnectionState().connected, false);
    EXPECT_TRUE(host->getRtConnectionState().ownsRuntime);
    EXPECT_EQ(log.count("[monome] disconnected"), 1);
    EXPECT_EQ(log.countStartingWith("[monome] poll failures exceeded grace window; disconnecting (stage="), 1);

    // This time the device is announced to notify subscribers, and the host reconnects on its own.
    daemon.addDevice({"m1", "monome 128", 16, 8}, true);
    ASSERT_TRUE(eventually([&] { return connected(); }, std::chrono::seconds(10)));
    EXPECT_EQ(log.count("[monome] using serialosc serialosc:m1 (16x8)"), 2);
    daemon.sendKey("m1", 5, 6, 1);
    ASSERT_TRUE(eventually([&] { return receivedKeys().back() == Key{5, 6, true}; }));
}

TEST_F(HostTest, ALateDeviceIsFoundWithoutRestartingTheHost)
{
    startHost();
    // With no device and no serial grid, discovery times out, yet the host keeps ownership and
    // keeps retrying.
    ASSERT_TRUE(eventually([&] { return log.count("[monome] serialosc discovery timed out") == 1; }));
    EXPECT_FALSE(connected());
    EXPECT_TRUE(host->getConnectionState().ownsRuntime);

    daemon.addDevice({"m5", "monome 64", 8, 8}, true);
    ASSERT_TRUE(eventually([&] { return connected(); }, std::chrono::seconds(10)));
    EXPECT_EQ(host->getConnectionState().cols, 8);
    EXPECT_EQ(log.count("[monome] serialosc discovery timed out"), 1) << "retries log a failure once";
}

TEST_F(HostTest, FallsBackToASerialGridAndDropsItOnHangUp)
{
    FakeSerialGrid grid(16, 8, "m1000123");
    // The daemon lists no devices, so the host falls back to the serial grid linked into its
    // folder and reports the transport as libmonome.
    std::filesystem::create_symlink(grid.path(), deviceFolder + "/ttyACM0");
    startHost();
    ASSERT_TRUE(eventually([&] { return connected(); }, std::chrono::seconds(10)));
    const auto state = host->getConnectionState();
    EXPECT_EQ(state.transport, Transport::libmonome);
    EXPECT_EQ(state.serial, "m1000123");
    EXPECT_EQ(log.count("[monome] using libmonome (serialosc unavailable) " + deviceFolder + "/ttyACM0 (16x8)"), 1);

    // Two level-map frames are the two quadrants of the first picture, so the host is drawing
    // before any key is sent.
    ASSERT_TRUE(eventually([&] { return grid.framesOfType(0x1A).size() >= 2; }));
    grid.sendKey(7, 7, true);
    ASSERT_TRUE(eventually([&] { return receivedKeys().size() == 1; }));
    EXPECT_EQ(receivedKeys()[0], (Key{7, 7, true}));

    grid.hangUp();
    ASSERT_TRUE(eventually([&] { return !connected(); }));
    EXPECT_EQ(receivedKeys().back(), (Key{7, 7, false}));
    EXPECT_EQ(log.count("[monome] disconnected"), 1);
}

TEST(HostOwnership, OneOwnerPerProcessAndItPassesOnWhenTheOwnerStops)
{
    LogCapture log;
    // Port 1, no library and a missing folder give hosts that can start but find nothing.
    const JuceMonomeHost::Endpoints nowhere{1, nullptr, "/nonexistent-folder"};
    auto first = std::make_unique<JuceMonomeHost>(nullptr, nullptr, nowhere);
    JuceMonomeHost second(nullptr, nullptr, nowhere);
    first->start();
    // The second start finds the runtime owned, logs that it is skipping, and stays stopped.
    second.start();

    EXPECT_TRUE(first->getConnectionState().ownsRuntime);
    EXPECT_TRUE(first->isRunning());
    EXPECT_FALSE(second.getConnectionState().ownsRuntime);
    EXPECT_FALSE(second.isRunning());
    EXPECT_EQ(second.getRtConnectionState().ownsRuntime, false);
    EXPECT_EQ(log.count("[monome] runtime owner claimed by processor instance"), 1);
    EXPECT_EQ(log.count("[monome] runtime already owned by another processor instance; skipping start"), 1);

    // Destroying the owner releases the runtime, and the waiting host claims it and starts running
    // without another start call.
    first.reset();
    EXPECT_EQ(log.count("[monome] runtime owner released"), 1);
    EXPECT_TRUE(second.getConnectionState().ownsRuntime);
    EXPECT_TRUE(second.isRunning());
    EXPECT_TRUE(second.getRtConnectionState().ownsRuntime);
    EXPECT_EQ(log.count("[monome] runtime owner claimed by processor instance"), 2);
}
