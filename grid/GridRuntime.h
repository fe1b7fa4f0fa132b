#pragma once

#include "GridDeviceInfo.h"
#include "KeyArrival.h"
#include "MonomeLibrary.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolv::monome
{

// Every node in the folder that is a character device named like a USB
// serial port, sorted byte-wise; empty when the folder cannot be read.
std::vector<std::string> listCandidateDevices(const std::string& folder = "/dev");

// A grid on a serial port, without the serialosc daemon. Single-threaded: the
// grid worker makes every call, and key handlers run inside poll().
class GridRuntime
{
public:
    using KeyHandler = std::function<void(std::uint32_t x, std::uint32_t y, bool pressed)>;

    explicit GridRuntime(MonomeLibrary& library = defaultMonomeLibrary(), std::string deviceFolder = "/dev");
    ~GridRuntime();
    GridRuntime(const GridRuntime&) = delete;
    GridRuntime& operator=(const GridRuntime&) = delete;

    std::vector<GridDeviceInfo> enumerateDevices();
    bool connect(const std::string& path);
    // Skips nodes that did not answer as a grid before and have not been
    // replaced since, so retries do not keep writing to other serial devices.
    bool connectFirstAvailable();
    bool isConnected() const { return device != nullptr; }
    std::optional<GridDeviceInfo> connectedDevice() const { return deviceInfo; }
    void setKeyHandler(KeyHandler handler) { keyHandler = std::move(handler); }
    bool poll(int timeoutMs);
    bool clear();
    bool led(std::uint32_t x, std::uint32_t y, bool on);
    bool ledLevel(std::uint32_t x, std::uint32_t y, std::uint32_t level);
    bool ledLevelMap8x8(std::uint32_t xOffset, std::uint32_t yOffset, const std::uint8_t* levels);
    void disconnect();

    // Retry sleeps end early once this flag is set (the host is stopping).
    void setCancelFlag(const std::atomic<bool>* flag) { cancelFlag = flag; }
    const KeyArrival& currentKeyArrival() const { return arrival; }

private:
    struct NodeIdentity
    {
        unsigned long long device = 0;
        unsigned long long inode = 0;
        bool operator==(const NodeIdentity& other) const { return device == other.device && inode == other.inode; }
    };

    GridDeviceInfo readInfo(MonomeDevice* opened, const std::string& path);
    bool registerHandlers();
    void dispatchKey(std::uint32_t x, std::uint32_t y, bool pressed);
    bool switchAllOff();
    bool handleReadable();
    bool sleepUnlessCancelled(int milliseconds) const;
    static std::optional<NodeIdentity> identityOf(const std::string& path);
    static void handleButtonDown(const MonomeEvent* event, void* userData);
    static void handleButtonUp(const MonomeEvent* event, void* userData);

    MonomeLibrary& library;
    const std::string deviceFolder;
    const std::atomic<bool>* cancelFlag = nullptr;
    std::map<std::string, NodeIdentity> refusedNodes;

    MonomeDevice* device = nullptr;
    std::optional<GridDeviceInfo> deviceInfo;
    KeyHandler keyHandler;
    KeyArrival arrival;
};

} // namespace tolv::monome
