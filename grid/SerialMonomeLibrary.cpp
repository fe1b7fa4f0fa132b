/*
 * Implements the MonomeLibrary calls directly on a serial port. open looks up the platform's USB
 * serial, refuses older-protocol devices, configures the port raw and non-blocking at 115200 baud,
 * and runs a bounded handshake that fills in the id, rows and columns. A MonomeDevice holds the
 * port, its identity, two key handlers and a FrameParser kept across reads. Outgoing frames go
 * through sendFrame, which drains pendingOutput first so bytes stay in order. Incoming bytes go
 * through readAvailable, which parses them in place and, during eventHandleNext, hands key frames
 * to the registered callbacks. The caller owns a device from open until close.
 */
#include "SerialMonomeLibrary.h"

#include "GridLog.h"
#include "SerialGridProtocol.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

namespace tolv::monome
{

struct MonomeDevice
{
    // Holds one callback slot per key event type. While the callback is null, key frames of that
    // type are dropped.
    struct Handler
    {
        MonomeEventCallback callback = nullptr;
        void* userData = nullptr;
    };

    int fd = -1;
    std::string path;
    std::string serial;
    std::string name;
    // Returned by getProto; open leaves this value unchanged.
    std::string proto = "mext";
    int rows = 0;
    int cols = 0;
    // Indexed directly by kMonomeButtonUp or kMonomeButtonDown, the only types handlerSlot
    // accepts, so both constants must lie in 0..1.
    Handler handlers[2];
    serial::FrameParser parser;
    // Bytes a full port did not take yet; frames are never cut.
    std::vector<std::uint8_t> pendingOutput;
};

namespace
{
// The handshake budget is at most two rounds of 250 ms, so open gives up after about half a second
// without a size reply.
constexpr int kOpeningRounds = 2;
constexpr int kOpeningRoundMs = 250;
// A send that would grow the queue past 4096 bytes fails instead, which bounds memory when the
// grid stops reading.
constexpr std::size_t kMaxPendingOutput = 4096;

using Clock = std::chrono::steady_clock;

int openSerialPort(const char* path)
{
    // O_NONBLOCK lets reads and writes return at once instead of waiting. O_NOCTTY keeps the port
    // from becoming the process's controlling terminal.
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    termios settings{};
    if (tcgetattr(fd, &settings) != 0)
    {
        ::close(fd);
        return -1;
    }
    // Raw mode turns off line editing and byte translation; together with the flag changes below,
    // the port runs at 8 data bits, no parity and one stop bit.
    cfmakeraw(&settings);
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    settings.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE);
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    // With VMIN and VTIME at zero, a read returns whatever is waiting without waiting for more.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &settings) != 0)
    {
        ::close(fd);
        return -1;
    }
    // Discards bytes left from before the open, so handshake replies are not mixed with stale
    // data.
    tcflush(fd, TCIOFLUSH);
    return fd;
}

// Writes queued bytes until the queue is empty or the port takes no more. A partial write removes
// only the bytes taken. A full or interrupted port counts as success with bytes still queued; only
// other write errors return false.
bool flushPending(MonomeDevice& device)
{
    while (!device.pendingOutput.empty())
    {
        const auto written = ::write(device.fd, device.pendingOutput.data(), device.pendingOutput.size());
        if (written < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        device.pendingOutput.erase(device.pendingOutput.begin(), device.pendingOutput.begin() + written);
    }
    return true;
}

int sendFrame(MonomeDevice* device, const std::vector<std::uint8_t>& frame)
{
    // Draining first keeps the order intact: a new frame never overtakes bytes still queued from
    // an earlier one.
    if (device == nullptr || device->fd < 0 || !flushPending(*device))
        return -1;
    // The check covers the whole frame, so a frame is either queued entirely or refused, and the
    // cap never splits it.
    if (device->pendingOutput.size() + frame.size() > kMaxPendingOutput)
        return -1;
    device->pendingOutput.insert(device->pendingOutput.end(), frame.begin(), frame.end());
    // Whatever the port does not take now waits for the next sendFrame or eventHandleNext.
    return flushPending(*device) ? 0 : -1;
}

// Reads what is there and hands each complete frame to onFrame(type,
// payload, length) as it is parsed; false when the port failed.
template <typename OnFrame>
bool readAvailable(MonomeDevice& device, OnFrame&& onFrame)
{
    std::uint8_t buffer[256];
    for (;;)
    {
        const auto count = ::read(device.fd, buffer, sizeof buffer);
        if (count < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        // A zero-byte read ends the loop as if the port were drained.
        if (count == 0)
            return true;
        // A frame cut across two reads stays in the parser's buffer until its remaining bytes
        // arrive.
        device.parser.feedEach(buffer, static_cast<std::size_t>(count), onFrame);
    }
}

// Asks for the device's identity and size, a few rounds at most.
bool runOpeningHandshake(MonomeDevice& device)
{
    std::string id;
    for (int round = 0; round < kOpeningRounds; ++round)
    {
        // Each round sends all three queries again, in case the first ones were lost or arrived
        // before the device was ready.
        if (sendFrame(&device, serial::openingQueries()) != 0)
            return false;
        const auto deadline = Clock::now() + std::chrono::milliseconds(kOpeningRoundMs);
        for (;;)
        {
            // The remaining time is computed on every pass, so interruptions and partial replies
            // never extend the round past its deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                break;
            pollfd descriptor{device.fd, POLLIN, 0};
            const int ready = ::poll(&descriptor, 1, static_cast<int>(left));
            if (ready < 0 && errno != EINTR)
                return false;
            // A timeout or an interrupted poll loops back to check the deadline again.
            if (ready <= 0)
                continue;
            if ((descriptor.revents & (POLLERR | POLLNVAL)) != 0)
                return false;
            bool anyFrame = false;
            // Any frame counts as a sign of life. The id and the size are taken from their replies
            // (columns first, then rows); other frames, such as keys, are ignored here.
            const auto readReply = [&](std::uint8_t type, const std::uint8_t* payload, std::size_t length) {
                anyFrame = true;
                if (type == serial::kIdReply)
                    id.assign(payload, payload + length);
                else if (type == serial::kGridSizeReply)
                {
                    device.cols = payload[0];
                    device.rows = payload[1];
                }
            };
            const bool portOk = readAvailable(device, readReply);
            // A hangup with no frame in this read means the device is gone. A hangup that still
            // delivered frames is tolerated.
            if (!portOk || ((descriptor.revents & POLLHUP) != 0 && !anyFrame))
                return false;
            // Ends the round early once the size and the id are both known.
            if (device.cols > 0 && device.rows > 0 && !id.empty())
                break;
        }
        // The size alone is enough to succeed; the id may stay empty if its reply never came.
        if (device.cols > 0 && device.rows > 0)
        {
            // The id reply has a fixed length and is padded with zeros, so it is cut at the first
            // zero: a 32-byte reply holding eight characters followed by zeros becomes an
            // 8-character id.
            id.resize(id.find('\0') == std::string::npos ? id.size() : id.find('\0'));
            // A serial number the platform reported takes precedence over the id the device sends.
            if (device.serial.empty())
                device.serial = id;
            return true;
        }
    }
    return false;
}

MonomeDevice::Handler* handlerSlot(MonomeDevice* device, int eventType)
{
    if (device == nullptr || (eventType != kMonomeButtonUp && eventType != kMonomeButtonDown))
        return nullptr;
    return &device->handlers[eventType];
}

void dispatchKeyFrame(MonomeDevice& device, std::uint8_t frameType, const std::uint8_t* payload)
{
    // Any frame that is not kKeyDown is treated as a release; the only caller passes key frames
    // only.
    const int type = frameType == serial::kKeyDown ? kMonomeButtonDown : kMonomeButtonUp;
    const auto& handler = device.handlers[type];
    if (handler.callback == nullptr)
        return;
    MonomeEvent event{};
    event.device = &device;
    event.eventType = type;
    // The payload is x then y, one byte each.
    event.grid.x = payload[0];
    event.grid.y = payload[1];
    handler.callback(&event, handler.userData);
}
} // namespace

// On Linux, resolves links to the real tty node, finds that node's device folder in sysfs, and
// climbs up to four folders looking for a non-empty serial file. On other platforms, or when any
// step fails, it returns empty.
std::string platformSerialNumber(const std::string& path)
{
#if defined(__linux__)
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
        return {};
    const std::string node = resolved;
    // Keeps only the node name: "/dev/ttyACM0" gives "ttyACM0".
    const std::string name = node.substr(node.find_last_of('/') + 1);
    char device[PATH_MAX];
    if (::realpath(("/sys/class/tty/" + name + "/device").c_str(), device) == nullptr)
        return {};
    // The USB device that carries the serial sits a few levels above the interface.
    std::string folder = device;
    for (int level = 0; level < 4 && folder.size() > 1; ++level)
    {
        std::ifstream file(folder + "/serial");
        std::string serialNumber;
        if (file && std::getline(file, serialNumber) && !serialNumber.empty())
            return serialNumber;
        folder = folder.substr(0, folder.find_last_of('/'));
    }
#else
    (void)path;
#endif
    return {};
}

MonomeDevice* SerialMonomeLibrary::open(const char* path)
{
    if (path == nullptr)
        return nullptr;
    auto device = std::make_unique<MonomeDevice>();
    device->path = path;
    device->serial = platformSerialNumber(path);
    // An empty serial, as for a pseudo-terminal, matches no prefix, so such a port is still tried.
    if (serial::isOlderProtocolSerial(device->serial))
    {
        writeGridLog("[monome] " + device->path + " (serial " + device->serial +
                     ") uses an older grid protocol, which is not supported");
        return nullptr;
    }
    device->fd = openSerialPort(path);
    if (device->fd < 0)
        return nullptr;
    if (!runOpeningHandshake(*device))
    {
        ::close(device->fd);
        return nullptr;
    }
    // The name comes from the LED count: 8 rows by 16 columns gives "monome 128".
    device->name = "monome " + std::to_string(device->rows * device->cols);
    // On every earlier return, the unique_ptr frees the device; here, ownership passes to the
    // caller, who must hand it back to close.
    return device.release();
}

void SerialMonomeLibrary::close(MonomeDevice* device)
{
    if (device == nullptr)
        return;
    if (device->fd >= 0)
        ::close(device->fd);
    delete device;
}

const char* SerialMonomeLibrary::getSerial(MonomeDevice* device)
{
    return device != nullptr ? device->serial.c_str() : nullptr;
}

const char* SerialMonomeLibrary::getFriendlyName(MonomeDevice* device)
{
    return device != nullptr ? device->name.c_str() : nullptr;
}

const char* SerialMonomeLibrary::getProto(MonomeDevice* device)
{
    return device != nullptr ? device->proto.c_str() : nullptr;
}

int SerialMonomeLibrary::getRows(MonomeDevice* device)
{
    return device != nullptr ? device->rows : 0;
}

int SerialMonomeLibrary::getCols(MonomeDevice* device)
{
    return device != nullptr ? device->cols : 0;
}

int SerialMonomeLibrary::registerHandler(MonomeDevice* device, int eventType, MonomeEventCallback callback,
                                         void* userData)
{
    auto* slot = handlerSlot(device, eventType);
    if (slot == nullptr || callback == nullptr)
        return -1;
    *slot = {callback, userData};
    return 0;
}

int SerialMonomeLibrary::unregisterHandler(MonomeDevice* device, int eventType)
{
    auto* slot = handlerSlot(device, eventType);
    if (slot == nullptr)
        return -1;
    *slot = {};
    return 0;
}

int SerialMonomeLibrary::getFd(MonomeDevice* device)
{
    return device != nullptr ? device->fd : -1;
}

// Returns 1 when this read parsed at least one frame, 0 when none arrived, and -1 when the port
// failed or the device is invalid.
int SerialMonomeLibrary::eventHandleNext(MonomeDevice* device)
{
    if (device == nullptr || device->fd < 0)
        return -1;
    // Keys go out as they are parsed; LED bytes a full port held back wait until after them.
    bool anyFrame = false;
    const auto dispatchKeys = [device, &anyFrame](std::uint8_t type, const std::uint8_t* payload,
                                                  std::size_t) {
        anyFrame = true;
        if (type == serial::kKeyDown || type == serial::kKeyUp)
            dispatchKeyFrame(*device, type, payload);
    };
    const bool portOk = readAvailable(*device, dispatchKeys);
    // Queued LED output is flushed only after the keys were dispatched, so key handling is not
    // held up behind it.
    if (!portOk || !flushPending(*device))
        return -1;
    return anyFrame ? 1 : 0;
}

int SerialMonomeLibrary::ledSet(MonomeDevice* device, unsigned int x, unsigned int y, unsigned int on)
{
    return sendFrame(device, serial::ledSet(x, y, on != 0));
}

int SerialMonomeLibrary::ledLevelSet(MonomeDevice* device, unsigned int x, unsigned int y, unsigned int level)
{
    return sendFrame(device, serial::levelSet(x, y, level));
}

int SerialMonomeLibrary::ledLevelMap(MonomeDevice* device, unsigned int xOffset, unsigned int yOffset,
                                     const std::uint8_t* levels)
{
    // levels must point to 64 bytes, as levelMap reads all of them.
    if (levels == nullptr)
        return -1;
    return sendFrame(device, serial::levelMap(xOffset, yOffset, levels));
}

int SerialMonomeLibrary::ledLevelAll(MonomeDevice* device, unsigned int level)
{
    return sendFrame(device, serial::levelAll(level));
}

int SerialMonomeLibrary::ledAll(MonomeDevice* device, unsigned int on)
{
    return sendFrame(device, serial::ledAll(on != 0));
}

bool probeSerialGrid(const char* path)
{
    // open runs the same bounded handshake and close accepts null, so the probe needs no special
    // cases. The pointer is only compared after close and is never dereferenced.
    SerialMonomeLibrary library;
    auto* device = library.open(path);
    library.close(device);
    return device != nullptr;
}

} // namespace tolv::monome
