/*
 * Talks to a grid on a serial character device through MonomeLibrary. It opens and identifies the
 * device, registers static button callbacks that carry this as user data, and forwards keys to the
 * installed handler. poll waits on the library's descriptor and drains queued events, and the LED
 * calls write levels. connect must succeed before poll or any LED call does anything; without a
 * device they return false. connectFirstAvailable tries the sorted candidate nodes in order and
 * remembers nodes that failed by their device and inode numbers.
 */
#include "GridRuntime.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

namespace tolv::monome
{
namespace
{
// Six opens in total means five 100 ms retry sleeps, plus one more sleep after the final failure.
constexpr int kOpenAttempts = 6;
constexpr int kOpenRetrySleepMs = 100;
// The library calls used here report success as 0.
constexpr int kHandleOk = 0;

bool isCandidateName(const std::string& name)
{
    // rfind with position 0 is a prefix test, so any name beginning with one of these prefixes
    // counts.
    for (const char* prefix : {"ttyACM", "ttyUSB", "tty.usb", "cu.usb", "cu.usbmodem", "cu.usbserial"})
        if (name.rfind(prefix, 0) == 0)
            return true;
    return false;
}

bool hasFailureFlags(short revents)
{
    return (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}
} // namespace

// stat follows links and only character devices are kept. readdir gives no fixed order, and
// sorting makes connectFirstAvailable try the same node first each time.
std::vector<std::string> listCandidateDevices(const std::string& folder)
{
    std::vector<std::string> paths;
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr)
        return paths;
    while (const dirent* entry = readdir(directory))
    {
        const std::string name = entry->d_name;
        const std::string path = folder + "/" + name;
        struct stat status{};
        if (isCandidateName(name) && ::stat(path.c_str(), &status) == 0 && S_ISCHR(status.st_mode))
            paths.push_back(path);
    }
    closedir(directory);
    std::sort(paths.begin(), paths.end());
    return paths;
}

GridRuntime::GridRuntime(MonomeLibrary& libraryToUse, std::string folder)
    : library(libraryToUse), deviceFolder(std::move(folder))
{
}

GridRuntime::~GridRuntime()
{
    disconnect();
}

GridDeviceInfo GridRuntime::readInfo(MonomeDevice* opened, const std::string& path)
{
    const auto text = [](const char* value) { return value != nullptr ? std::string(value) : std::string(); };
    return {path,
            text(library.getSerial(opened)),
            text(library.getFriendlyName(opened)),
            text(library.getProto(opened)),
            library.getRows(opened),
            library.getCols(opened)};
}

std::vector<GridDeviceInfo> GridRuntime::enumerateDevices()
{
    std::vector<GridDeviceInfo> devices;
    std::set<std::string> seenSerials;
    for (const auto& path : listCandidateDevices(deviceFolder))
    {
        auto* opened = library.open(path.c_str());
        if (opened == nullptr)
            continue;
        auto info = readInfo(opened, path);
        library.close(opened);
        // Paths whose serial is empty are never deduplicated. A later path with a serial already
        // seen is dropped, so the first path in sorted order wins.
        if (!info.serial.empty() && !seenSerials.insert(info.serial).second)
            continue;
        devices.push_back(std::move(info));
    }
    return devices;
}

// Returns false when the flag is set either before or after the sleep. The sleep itself is not
// interrupted, so a cancel can take up to one full interval to be seen.
bool GridRuntime::sleepUnlessCancelled(int milliseconds) const
{
    if (cancelFlag != nullptr && cancelFlag->load())
        return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return cancelFlag == nullptr || !cancelFlag->load();
}

// Closing first means a failed connect leaves nothing open. An unopenable path costs six opens and
// six 100 ms sleeps, about 600 ms, unless cancelled.
bool GridRuntime::connect(const std::string& path)
{
    disconnect();
    // The device may still be starting up.
    device = library.open(path.c_str());
    for (int retry = 1; device == nullptr && retry < kOpenAttempts; ++retry)
    {
        if (!sleepUnlessCancelled(kOpenRetrySleepMs))
            return false;
        device = library.open(path.c_str());
    }
    if (device == nullptr)
    {
        sleepUnlessCancelled(kOpenRetrySleepMs);
        return false;
    }
    deviceInfo = readInfo(device, path);
    if (!registerHandlers())
    {
        disconnect();
        return false;
    }
    // LEDs are cleared on every successful connect, so nothing shown earlier stays lit on the
    // device.
    switchAllOff();
    return true;
}

bool GridRuntime::connectFirstAvailable()
{
    const auto paths = listCandidateDevices(deviceFolder);
    // Forget nodes that are gone: a grid plugged in again gets a new node.
    for (auto it = refusedNodes.begin(); it != refusedNodes.end();)
        it = identityOf(it->first) == std::optional<NodeIdentity>(it->second) ? std::next(it) : refusedNodes.erase(it);

    for (const auto& path : paths)
    {
        if (refusedNodes.count(path) != 0)
            continue;
        if (connect(path))
            return true;
        // A connect cut short by cancellation returns before the path is recorded, so the node is
        // not marked refused for a failure that was not its own.
        if (cancelFlag != nullptr && cancelFlag->load())
            return false;
        // When stat fails the path is not recorded and is tried again on the next call.
        if (const auto identity = identityOf(path))
            refusedNodes[path] = *identity;
    }
    return false;
}

std::optional<GridRuntime::NodeIdentity> GridRuntime::identityOf(const std::string& path)
{
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    // Two nodes count as the same only when both the device number and the inode match.
    return NodeIdentity{static_cast<unsigned long long>(status.st_rdev), static_cast<unsigned long long>(status.st_ino)};
}

bool GridRuntime::registerHandlers()
{
    if (device == nullptr)
        return false;
    if (library.registerHandler(device, kMonomeButtonDown, &GridRuntime::handleButtonDown, this) != kHandleOk)
        return false;
    // If the key-up registration fails, the key-down registration is undone, so no callback is
    // left registered on a failed connect.
    if (library.registerHandler(device, kMonomeButtonUp, &GridRuntime::handleButtonUp, this) != kHandleOk)
    {
        library.unregisterHandler(device, kMonomeButtonDown);
        return false;
    }
    return true;
}

void GridRuntime::handleButtonDown(const MonomeEvent* event, void* userData)
{
    // userData is the this passed at registration; events or user data that are null are ignored.
    if (event != nullptr && userData != nullptr)
        static_cast<GridRuntime*>(userData)->dispatchKey(event->grid.x, event->grid.y, true);
}

void GridRuntime::handleButtonUp(const MonomeEvent* event, void* userData)
{
    if (event != nullptr && userData != nullptr)
        static_cast<GridRuntime*>(userData)->dispatchKey(event->grid.x, event->grid.y, false);
}

void GridRuntime::dispatchKey(std::uint32_t x, std::uint32_t y, bool pressed)
{
    if (keyHandler)
        keyHandler(x, y, pressed);
}

bool GridRuntime::handleReadable()
{
    // The read time is stamped before the library handles the event, so the stamp is already
    // current for anything that reads currentKeyArrival during that event. A negative result from
    // the library counts as failure.
    arrival.readAt = std::chrono::steady_clock::now();
    return library.eventHandleNext(device) >= 0;
}

// Waits up to timeoutMs for the first event, then keeps polling with a zero timeout and handles
// one event per readable round until none is ready. For example, two queued events are handled in
// two rounds, then a poll returning 0 ends the call with true. An interrupted poll counts as
// success. Error flags without data give false at once; error flags with data have that data
// handled first and then give false.
bool GridRuntime::poll(int timeoutMs)
{
    if (device == nullptr)
        return false;
    const int fd = library.getFd(device);
    if (fd < 0)
        return false;

    pollfd descriptor{fd, POLLIN, 0};
    int ready = ::poll(&descriptor, 1, timeoutMs);
    for (;;)
    {
        if (ready < 0)
            return errno == EINTR || errno == EAGAIN;
        if (ready == 0)
            return true;
        if ((descriptor.revents & POLLIN) == 0)
            return !hasFailureFlags(descriptor.revents);
        if (!handleReadable())
            return false;
        if (hasFailureFlags(descriptor.revents))
            return false;
        descriptor.revents = 0;
        ready = ::poll(&descriptor, 1, 0);
    }
}

bool GridRuntime::switchAllOff()
{
    // Tries the levelled clear first and the on/off clear only if that fails; either returning 0
    // counts as success.
    return library.ledLevelAll(device, 0) == kHandleOk || library.ledAll(device, 0) == kHandleOk;
}

bool GridRuntime::clear()
{
    return device != nullptr && switchAllOff();
}

bool GridRuntime::led(std::uint32_t x, std::uint32_t y, bool on)
{
    return device != nullptr && library.ledSet(device, x, y, on ? 1 : 0) == kHandleOk;
}

bool GridRuntime::ledLevel(std::uint32_t x, std::uint32_t y, std::uint32_t level)
{
    // Levels above 15 are clamped, so 20 is sent as 15.
    return device != nullptr && library.ledLevelSet(device, x, y, std::min<std::uint32_t>(level, 15)) == kHandleOk;
}

bool GridRuntime::ledLevelMap8x8(std::uint32_t xOffset, std::uint32_t yOffset, const std::uint8_t* levels)
{
    // Callers in this code pass a 64-byte row-major 8x8 block of levels.
    return levels != nullptr && device != nullptr && library.ledLevelMap(device, xOffset, yOffset, levels) == kHandleOk;
}

// May be called with nothing open; it then only clears the stored info.
void GridRuntime::disconnect()
{
    if (device != nullptr)
        library.close(device);
    device = nullptr;
    deviceInfo.reset();
}

} // namespace tolv::monome
