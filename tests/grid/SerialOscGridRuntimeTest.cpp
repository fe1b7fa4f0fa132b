/*
 * Drives SerialOscGridRuntime against an in-process FakeSerialOsc daemon over loopback UDP,
 * covering discovery, the info handshake, LED output, key input, device removal and late
 * announcements. The fixture builds the daemon first, because the client is constructed from the
 * daemon's server port. SetUp routes every key the client delivers into keys. Keys show up only
 * while a test calls poll(), so the waiting helpers poll repeatedly rather than sleep. messagesAt
 * filters what the fake daemon recorded for one device by OSC address, and that is how tests check
 * what the client sent.
 */
#include "Eventually.h"
#include "RecordedKey.h"
#include "FakeSerialOsc.h"
#include "LogCapture.h"

#include "grid/SerialOscGridRuntime.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

using tolv::monome::OscMessage;
using tolv::monome::test::eventually;
using tolv::monome::test::FakeSerialOsc;

namespace
{
using Key = tolv::monome::test::RecordedKey;

class SerialOscClientTest : public ::testing::Test
{
protected:
    // Declared before client so that it already exists when client's initializer reads its server
    // port.
    FakeSerialOsc daemon;
    SerialOscGridRuntime client{daemon.serverPort()};
    std::vector<Key> keys;

    void SetUp() override
    {
        // The handler appends to keys during client.poll(), and tests compare the whole vector, in
        // arrival order, against the expected events.
        client.setKeyHandler([this](std::uint32_t x, std::uint32_t y, bool pressed) { keys.push_back({x, y, pressed}); });
    }

    // Polls until n keys arrived (or a while passed).
    void pollForKeys(std::size_t n)
    {
        // Stops as soon as n keys have arrived; otherwise it gives up after 100 polls of 20 each
        // and leaves the caller's EXPECT to report the shortfall.
        for (int i = 0; i < 100 && keys.size() < n; ++i)
            client.poll(20);
    }

    std::vector<OscMessage> messagesAt(const std::string& id, const std::string& address)
    {
        std::vector<OscMessage> found;
        for (const auto& message : daemon.messagesTo(id))
            if (message.address == address)
                found.push_back(message);
        return found;
    }
};

// The local port as the system reports it, in /proc/net/udp's hex notation ("0100007F" is 127.0.0.1).
std::string boundAddressOfLocalPort(int port)
{
    // Each data row starts with a slot field, followed by the local address written as hex IP, a
    // colon and a hex port. The header row never matches, because its second field is a column
    // name.
    std::ifstream table("/proc/net/udp");
    std::string line;
    char portHex[8];
    // Four uppercase hex digits, as the table writes ports; port 20000 becomes "4E20".
    std::snprintf(portHex, sizeof portHex, "%04X", port);
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        // Skipping the 8 address digits and the colon leaves the port digits.
        if (local.size() > 9 && local.substr(9) == portHex)
            return local.substr(0, 8);
    }
    // Empty when the table is missing or the port is not listed, and the loopback test then skips.
    return {};
}
} // namespace

TEST_F(SerialOscClientTest, DiscoversHandshakesAndReportsTheDevice)
{
    // The sixth field is true, so the device answers /sys/info. With false, as in
    // HandshakeFailuresAndLedCallsBeforeConnecting, the handshake times out.
    daemon.addDevice({"m0000007", "monome 128", 16, 8, "/monome", true}, false);
    ASSERT_TRUE(client.connectFirstAvailable());

    const auto device = client.connectedDevice();
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->path, "serialosc:m0000007");
    EXPECT_EQ(device->serial, "m0000007");
    EXPECT_EQ(device->name, "monome 128");
    EXPECT_EQ(device->protocol, "serialosc");
    EXPECT_EQ(device->cols, 16);
    EXPECT_EQ(device->rows, 8);
    EXPECT_TRUE(client.isConnected());

    // Told the device where to send, in order, then cleared it.
    const auto port = client.getLocalPort();
    // The client's listening port must fall in 20000–59999, and the daemon must have recorded that
    // same port as the device's destination.
    EXPECT_GE(port, 20000);
    EXPECT_LE(port, 59999);
    EXPECT_EQ(daemon.clientPort("m0000007"), port);
    const auto hosts = messagesAt("m0000007", "/sys/host");
    ASSERT_FALSE(hosts.empty());
    EXPECT_EQ(hosts[0].stringAt(0), "127.0.0.1");
    EXPECT_FALSE(messagesAt("m0000007", "/sys/info").empty());
    // eventually is used because the clear may reach the daemon after connectFirstAvailable has
    // returned.
    EXPECT_TRUE(eventually([&] { return !messagesAt("m0000007", "/monome/grid/led/level/all").empty(); }));
    // It adopts the device's prefix and never sets one of its own.
    EXPECT_TRUE(messagesAt("m0000007", "/sys/prefix").empty());
    // No rotation message either, so the device keeps the orientation the daemon gives it.
    EXPECT_TRUE(messagesAt("m0000007", "/sys/rotation").empty());
}

TEST_F(SerialOscClientTest, ListensOnLoopbackOnly)
{
    daemon.addDevice({"m1"}, false);
    ASSERT_TRUE(client.connectFirstAvailable());
    const auto address = boundAddressOfLocalPort(client.getLocalPort());
    if (address.empty())
        GTEST_SKIP() << "no /proc/net/udp here";
    // The client must bind the loopback address only, not every interface.
    EXPECT_EQ(address, "0100007F");
}

TEST_F(SerialOscClientTest, ChoosesTheFirstGridByIdAndNeverAnArc)
{
    daemon.addDevice({"m200", "monome arc 4"}, false);
    daemon.addDevice({"m300", "monome 128"}, false);
    daemon.addDevice({"m100", "arc"}, false);
    daemon.addDevice({"m250", "   "}, false);
    daemon.addDevice({"m299", "something else"}, false);
    ASSERT_TRUE(client.connectFirstAvailable());
    // The ids sort as m100, m200, m250, m299, m300. The first three are an arc or blank, so m299
    // wins, even though m300 was added earlier and "something else" is no known grid name.
    EXPECT_EQ(client.connectedDevice()->serial, "m299");
}

TEST(SerialOscGridType, TypesAndPrefixes)
{
    // isGridType accepts any type that is neither blank nor an arc, ignoring case, as "x" and
    // "ARC" show.
    EXPECT_TRUE(SerialOscGridRuntime::isGridType("monome 64"));
    EXPECT_TRUE(SerialOscGridRuntime::isGridType("Grid"));
    EXPECT_TRUE(SerialOscGridRuntime::isGridType("x"));
    EXPECT_FALSE(SerialOscGridRuntime::isGridType("monome arc 2"));
    EXPECT_FALSE(SerialOscGridRuntime::isGridType("ARC"));
    EXPECT_FALSE(SerialOscGridRuntime::isGridType(" \t "));
    EXPECT_FALSE(SerialOscGridRuntime::isGridType(""));

    // normalizePrefix turns an empty prefix into the default, adds a leading slash and strips
    // trailing slashes, but keeps a lone "/".
    EXPECT_EQ(SerialOscGridRuntime::normalizePrefix(""), "/monome");
    EXPECT_EQ(SerialOscGridRuntime::normalizePrefix("monome/"), "/monome");
    EXPECT_EQ(SerialOscGridRuntime::normalizePrefix("/"), "/");
    EXPECT_EQ(SerialOscGridRuntime::normalizePrefix("/app//"), "/app");
}

TEST_F(SerialOscClientTest, UsesTheReportedPrefixForLedsAndTakesKeysUnderAnyPrefix)
{
    // The reported prefix "tolv/" must be normalized to "/tolv" before LED addresses are built
    // from it.
    daemon.addDevice({"m1", "monome 128", 16, 8, "tolv/"}, false);
    ASSERT_TRUE(client.connectFirstAvailable());

    std::array<std::uint8_t, 64> levels{};
    levels[0] = 200;
    levels[63] = 7;
    // Offsets 8 and 0 address columns 8 to 15 of the 16x8 grid.
    ASSERT_TRUE(client.ledLevelMap8x8(8, 0, levels.data()));
    ASSERT_TRUE(eventually([&] { return !messagesAt("m1", "/tolv/grid/led/level/map").empty(); }));
    const auto map = messagesAt("m1", "/tolv/grid/led/level/map").front();
    // Two offsets plus 64 levels make 66 integer arguments. Level 200 is sent as 15, and the last
    // level, index 63, lands at argument 65.
    ASSERT_EQ(map.arguments.size(), 66u);
    EXPECT_TRUE(map.hasTypes(std::string(66, 'i').c_str()));
    EXPECT_EQ(map.intAt(0), 8);
    EXPECT_EQ(map.intAt(1), 0);
    EXPECT_EQ(map.intAt(2), 15);
    EXPECT_EQ(map.intAt(65), 7);

    // A press and its release arrive as two separate events, the release with pressed set to
    // false.
    daemon.sendKey("m1", 3, 5, 1);
    daemon.sendKey("m1", 3, 5, 0);
    pollForKeys(2);
    EXPECT_EQ(keys, (std::vector<Key>{{3, 5, true}, {3, 5, false}}));
}

// The worker waits in poll() until its next frame: a key must end that wait
// when it arrives, not when the wait runs out.
TEST_F(SerialOscClientTest, APollReturnsWithTheFirstKeyRatherThanAtItsTimeout)
{
    daemon.addDevice({"m1"}, false);
    ASSERT_TRUE(client.connectFirstAvailable());
    // Sending from another thread after 50 ms puts the key in the middle of the long wait.
    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        daemon.sendKey("m1", 6, 1, 1);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.poll(60000));
    // 30 s is half of the 60 s timeout, so passing shows that the key ended the wait early.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    device.join();
    EXPECT_EQ(keys, (std::vector<Key>{{6, 1, true}}));
}

TEST_F(SerialOscClientTest, IgnoresKeysFromAnyOtherPortOrAddress)
{
    daemon.addDevice({"m1"}, false);
    ASSERT_TRUE(client.connectFirstAvailable());
    // A well-formed key under the default prefix, so only its sender can give the client a reason
    // to drop it.
    const auto key = tolv::monome::encodeOscMessage(OscMessage{"/monome/grid/key", {}}.add(1).add(1).add(1));

    tolv::monome::LoopbackUdpSocket stranger;
    // Port 0 lets the system pick a free port, which is different from the device's port.
    ASSERT_TRUE(stranger.open(0));
    EXPECT_TRUE(stranger.sendTo(client.getLocalPort(), key));
    // The device's own port number, from another loopback address.
    tolv::monome::LoopbackUdpSocket impostor;
    const bool haveImpostor = impostor.open(daemon.devicePort("m1"), "127.0.0.2");
    if (haveImpostor)
    {
        EXPECT_TRUE(impostor.sendTo(client.getLocalPort(), key));
    }
    // Nor may anyone but the daemon announce or remove devices.
    const auto removal = tolv::monome::encodeOscMessage(OscMessage{"/serialosc/remove", {}}.add("m1"));
    EXPECT_TRUE(stranger.sendTo(client.getLocalPort(), removal));

    daemon.sendKey("m1", 2, 2, 1);
    // The genuine key is sent last. Once it is in, the extra poll(50) gives any stray packets time
    // to be handled before the vector is checked.
    pollForKeys(1);
    client.poll(50);
    EXPECT_EQ(keys, (std::vector<Key>{{2, 2, true}}));
    // poll returning true means the connection still stands.
    EXPECT_TRUE(client.poll(0)) << "a stranger's removal must not end the connection";
    if (!haveImpostor)
        GTEST_SKIP() << "127.0.0.2 cannot be bound here; checked only another port";
}

TEST_F(SerialOscClientTest, ANegativeKeyCoordinateArrivesAsZero)
{
    daemon.addDevice({"m1"}, false);
    ASSERT_TRUE(client.connectFirstAvailable());
    // An x of -4 must arrive as 0, not wrap to a huge unsigned value.
    daemon.sendKey("m1", -4, 2, 1);
    pollForKeys(1);
    EXPECT_EQ(keys, (std::vector<Key>{{0, 2, true}}));
}

TEST_F(SerialOscClientTest, ARemovedDeviceDeliversQueuedKeysThenFailsEveryPoll)
{
    daemon.addDevice({"m1"}, false);
    ASSERT_TRUE(client.connectFirstAvailable());
    // The client subscribed to notifications while discovering.
    ASSERT_TRUE(eventually([&] { return daemon.notifySubscribers() > 0; }));
    daemon.sendKey("m1", 4, 4, 1);
    daemon.removeDevice("m1");
    // Lets both the key and the removal reach the client's socket before it polls.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // A single poll both delivers the queued key and reports the removal by returning false.
    EXPECT_FALSE(client.poll(0));
    EXPECT_EQ(keys, (std::vector<Key>{{4, 4, true}}));
    EXPECT_FALSE(client.poll(10));
    EXPECT_TRUE(client.isConnected()) << "removal shows through poll until disconnect()";
    client.disconnect();
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.poll(0));
}

TEST_F(SerialOscClientTest, ALateDeviceIsAnnouncedAndTheNotificationReArmed)
{
    tolv::monome::test::LogCapture log;
    // Two failed discoveries with no device present; the log count checks that the second one
    // stays silent.
    EXPECT_FALSE(client.connectFirstAvailable());
    EXPECT_FALSE(client.connectFirstAvailable());
    EXPECT_EQ(log.count("[monome] serialosc discovery timed out"), 1) << "a repeated failure is logged once";

    // Counted before the announcement, so the re-arm shows up as an increase.
    const int notifiesBefore = daemon.notifyRequests();
    // The second argument true makes the daemon announce the device, which is what
    // waitForDeviceAnnouncement waits for.
    daemon.addDevice({"m9"}, true);
    EXPECT_TRUE(client.waitForDeviceAnnouncement(5000));
    EXPECT_TRUE(eventually([&] { return daemon.notifyRequests() > notifiesBefore; }))
        << "the one-shot notification is requested again";
    ASSERT_TRUE(client.connectFirstAvailable());
    EXPECT_EQ(client.connectedDevice()->serial, "m9");
    EXPECT_EQ(log.count("[monome] serialosc discovered id=m9 type=monome 128 port=" +
                        std::to_string(daemon.devicePort("m9"))),
              1);
}

TEST_F(SerialOscClientTest, HandshakeFailuresAndLedCallsBeforeConnecting)
{
    std::array<std::uint8_t, 64> levels{};
    // Both LED calls fail while nothing is connected.
    EXPECT_FALSE(client.ledLevelMap8x8(0, 0, levels.data()));
    EXPECT_FALSE(client.clear());

    tolv::monome::test::LogCapture log;
    daemon.addDevice({"m1", "monome 128", 16, 8, "/monome", false}, false);
    EXPECT_FALSE(client.connectFirstAvailable());
    EXPECT_EQ(log.count("[monome] serialosc info handshake timed out"), 1);
    // A failed handshake must send no LED traffic to the device.
    EXPECT_TRUE(messagesAt("m1", "/monome/grid/led/level/map").empty());
}

TEST_F(SerialOscClientTest, ReplyOfZeroColumnsOrAnotherIdNeverCompletesTheHandshake)
{
    // The info reply reports zero columns.
    daemon.addDevice({"m1", "monome 128", 0, 8}, false);
    EXPECT_FALSE(client.connectFirstAvailable());
    EXPECT_FALSE(client.isConnected());

    daemon.removeDevice("m1");
    // The last field makes the info reply carry id m3 while the device is m2.
    daemon.addDevice({"m2", "monome 128", 16, 8, "/monome", true, "m3"}, false);
    EXPECT_FALSE(client.connectFirstAvailable());
    EXPECT_FALSE(client.isConnected());
}
