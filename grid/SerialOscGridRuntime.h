#pragma once

#include "GridDeviceInfo.h"
#include "GridLog.h"
#include "KeyArrival.h"
#include "LoopbackUdpSocket.h"
#include "OscMessage.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// A grid reached through the serialosc daemon: OSC over UDP on 127.0.0.1.
// Single-threaded: the grid worker calls every public operation and reads the
// socket itself, so a key goes from the socket to the key handler with no
// second thread to wake. Only wakeWaiters() may be called from another thread.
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
    int getLocalPort() const { return localPort; }
    // For the latency harness: stamps each datagram with the kernel's receive time.
    void setReceiveTimestamps(bool on) { socket.setReceiveTimestamps(on); }
    const tolv::monome::KeyArrival& currentKeyArrival() const { return arrival; }

    static bool isGridType(const std::string& type);
    static std::string normalizePrefix(const std::string& prefix);

private:
    bool setupSocket();
    void closeSocket();
    void resetSession();
    // Waits up to timeoutMs for the socket, then handles a bounded batch of what arrived.
    void receiveAndHandle(int timeoutMs);
    // Receives until done() holds, the host stops or timeoutMs (negative: no limit) passes; returns done().
    template <typename Done>
    bool receiveUntil(int timeoutMs, Done done);
    void handleMessage(const tolv::monome::OscMessage& message, const std::string& senderAddress, int senderPort);
    void handleKey(std::uint32_t x, std::uint32_t y, bool pressed);
    void chooseDiscoveredGrid();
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

    tolv::monome::LoopbackUdpSocket socket;
    tolv::monome::LoopbackUdpSocket::Datagram datagram;
    tolv::monome::KeyArrival arrival;
    KeyHandler keyHandler;
    // Inside poll() keys go straight to the handler; otherwise they wait in pendingKeys.
    bool deliveringKeys = false;
    std::uint64_t deliveredKeys = 0;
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
