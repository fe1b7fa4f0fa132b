#pragma once

#include "GridDeviceInfo.h"
#include "GridLog.h"
#include "LoopbackUdpSocket.h"
#include "OscMessage.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// A grid reached through the serialosc daemon: OSC over UDP on 127.0.0.1.
// The grid worker calls every public operation; the receiver thread only
// parses incoming messages into the state below and notifies `changed`.
class SerialOscGridRuntime
{
public:
    using KeyHandler = std::function<void(std::uint32_t x, std::uint32_t y, bool pressed)>;

    struct DiscoveredDevice
    {
        std::string id;
        std::string type;
        std::int32_t port = 0;
    };

    struct PendingKeyEvent
    {
        std::uint32_t x = 0;
        std::uint32_t y = 0;
        bool pressed = false;
    };

    static constexpr int kServerPort = 12002;

    // The daemon's port is fixed by its protocol; tests give another so they can run side by side.
    explicit SerialOscGridRuntime(int serverPort = kServerPort);
    ~SerialOscGridRuntime();
    SerialOscGridRuntime(const SerialOscGridRuntime&) = delete;
    SerialOscGridRuntime& operator=(const SerialOscGridRuntime&) = delete;

    bool connectFirstAvailable();
    std::optional<tolv::monome::GridDeviceInfo> connectedDevice() const;
    bool isConnected() const;
    bool poll(int timeoutMs);
    void setKeyHandler(KeyHandler handler);
    bool clear();
    void disconnect();
    bool ledLevelMap8x8(std::uint32_t xOffset, std::uint32_t yOffset, const std::uint8_t* levels);

    // While not connected, after an attempt found no grid: waits up to
    // timeoutMs for the daemon to announce a device, re-arming its one-shot
    // notification each time. True when an attempt is worth making now.
    bool waitForDeviceAnnouncement(int timeoutMs);
    // Long waits end early once this flag is set (the host is stopping);
    // wakeWaiters() may be called from any thread to make them look at it.
    void setCancelFlag(const std::atomic<bool>* flag) { cancelFlag = flag; }
    void wakeWaiters();
    int getLocalPort() const;

    static bool isGridType(const std::string& type);
    static std::string normalizePrefix(const std::string& prefix);

private:
    bool setupSocket();
    void closeSocket();
    void resetSessionLocked();
    void receiverLoop();
    void handleMessage(const tolv::monome::OscMessage& message, const std::string& senderAddress, int senderPort);
    void chooseDiscoveredGridLocked();
    bool waitForGridDiscovery(int timeoutMs);
    bool waitForDeviceInfo(int timeoutMs);
    bool cancelled() const;

    bool sendToSerialoscServer(const tolv::monome::OscMessage& message);
    bool sendToActiveDevice(const tolv::monome::OscMessage& message);
    bool requestNotify();
    bool requestList();
    bool requestInfo();

    const int serverPort;
    const std::atomic<bool>* cancelFlag = nullptr;
    tolv::monome::AttemptLog attemptLog;

    mutable std::mutex mutex;
    std::condition_variable changed;
    tolv::monome::LoopbackUdpSocket socket;
    std::thread receiverThread;
    std::atomic<bool> receiverStopRequested{false};
    KeyHandler keyHandler;
    std::unordered_map<std::string, DiscoveredDevice> discovered;
    std::vector<PendingKeyEvent> pendingKeys;
    std::string activeId;
    std::string activeType;
    std::int32_t devicePort = 0;
    std::string prefix = "/monome";
    std::int32_t sizeRows = 0;
    std::int32_t sizeCols = 0;
    bool notifyRearmNeeded = false;
    bool deviceRemoved = false;
    bool idReceived = false;
    bool sizeReceived = false;
    bool prefixReceived = false;
    bool deviceAnnounced = false;
    std::optional<tolv::monome::GridDeviceInfo> device;
    std::string activePrefix = "/monome";
    std::int32_t localPort = 0;
};
