/*
 * Connects to a grid through the serialosc daemon over UDP on the local host. It binds a random
 * local port, asks the daemon for its device list and for change notifications, and picks a grid
 * from the replies. It then points the device's output at that port and waits for the device's id,
 * size and prefix. All incoming traffic passes through receiveAndHandle into handleMessage, which
 * updates shared session fields and flags. receiveUntil repeats that until a caller's condition
 * holds, time runs out or the cancel flag is set. Keys are queued outside poll and handed to the
 * key handler only from poll.
 */
#include "SerialOscGridRuntime.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <random>

using tolv::monome::OscMessage;

namespace
{
constexpr const char* kLocalHost = "127.0.0.1";
constexpr int kFirstLocalPort = 20000;
// Local ports are drawn from 20000 to 59999.
constexpr int kLocalPortCount = 40000;
// Up to 64 random ports are tried, in case some are already taken.
constexpr int kBindAttempts = 64;
// Discovery and the handshake each get 2000 ms. Within that window, requests are sent again after
// every 250 ms slice without success.
constexpr int kWindowMs = 2000;
constexpr int kWaitSliceMs = 250;
constexpr std::int32_t kMaxLevel = 15;
constexpr int kMaxDatagramsPerRead = 256;

using Clock = std::chrono::steady_clock;

int elapsedMs(Clock::time_point since)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

bool endsWith(const std::string& text, const std::string& ending)
{
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}
} // namespace

SerialOscGridRuntime::SerialOscGridRuntime(int serverPortToUse) : serverPort(serverPortToUse) {}

SerialOscGridRuntime::~SerialOscGridRuntime()
{
    disconnect();
}

// The comparison is case-insensitive. Any type containing "arc" is refused first, so "monome arc"
// is not a grid. After that, any non-blank type counts as a grid, and an empty or whitespace-only
// type does not.
bool SerialOscGridRuntime::isGridType(const std::string& type)
{
    std::string lower = type;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("arc") != std::string::npos)
        return false;
    if (lower.find("monome") != std::string::npos || lower.find("grid") != std::string::npos)
        return true;
    return std::any_of(lower.begin(), lower.end(), [](unsigned char c) { return !std::isspace(c); });
}

std::string SerialOscGridRuntime::normalizePrefix(const std::string& prefix)
{
    if (prefix.empty())
        return "/monome";
    // Worked example: "foo/" becomes "/foo", while "/" stays "/" because one character is always
    // kept. An empty prefix becomes "/monome" above.
    std::string normalised = prefix[0] == '/' ? prefix : "/" + prefix;
    while (normalised.size() > 1 && normalised.back() == '/')
        normalised.pop_back();
    return normalised;
}

bool SerialOscGridRuntime::cancelled() const
{
    // Without a flag, the runtime is never cancelled.
    return cancelFlag != nullptr && cancelFlag->load();
}

bool SerialOscGridRuntime::setupSocket()
{
    std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> ports(kFirstLocalPort, kFirstLocalPort + kLocalPortCount - 1);
    bool bound = false;
    for (int attempt = 0; attempt < kBindAttempts && !bound; ++attempt)
        bound = socket.open(ports(random));
    if (!bound)
    {
        attemptLog.add("[monome] serialosc receiver bind failed");
        return false;
    }
    // This port is read back from the socket, and the notify, list, info and /sys/port messages
    // all carry it.
    localPort = socket.localPort();
    return true;
}

void SerialOscGridRuntime::closeSocket()
{
    socket.close();
    localPort = 0;
}

void SerialOscGridRuntime::resetSession()
{
    discovered.clear();
    pendingKeys.clear();
    device.reset();
    activeId.clear();
    activeType.clear();
    devicePort = 0;
    prefix = activePrefix = "/monome";
    sizeRows = sizeCols = 0;
    // Clearing the flags keeps announcements and replies from an earlier session from counting in
    // the next one.
    notifyRearmNeeded = deviceRemoved = idReceived = sizeReceived = prefixReceived = deviceAnnounced = false;
}

bool SerialOscGridRuntime::connectFirstAvailable()
{
    // The socket of an attempt that found no grid stays open, so that the
    // daemon's notification of a new device reaches us between attempts.
    if (isConnected())
        disconnect();
    // A socket left open by an earlier attempt that found no grid is reused rather than bound
    // again.
    if (!socket.isOpen() && !setupSocket())
    {
        attemptLog.add("[monome] serialosc setup failed");
        attemptLog.finish();
        return false;
    }
    resetSession();

    // fail also closes the socket, whereas a plain discovery timeout below leaves it open for
    // notifications.
    const auto fail = [this](const char* line) {
        if (line != nullptr)
            attemptLog.add(line);
        attemptLog.finish();
        disconnect();
        return false;
    };
    if (!requestNotify())
        return fail("[monome] serialosc notify request failed");
    if (!requestList())
        return fail("[monome] serialosc list request failed");

    const auto discoveryStart = Clock::now();
    bool found = false;
    do
    {
        // Each slice checks the devices already known before waiting, and the requests are sent
        // again in case the daemon missed them.
        found = waitForGridDiscovery(kWaitSliceMs);
        if (!found && !cancelled())
        {
            requestNotify();
            requestList();
        }
    } while (!found && !cancelled() && elapsedMs(discoveryStart) < kWindowMs);
    if (!found)
    {
        if (cancelled())
            return fail(nullptr);
        attemptLog.add("[monome] serialosc discovery timed out");
        attemptLog.finish();
        return false;
    }

    attemptLog.add("[monome] serialosc discovered id=" + activeId + " type=" + activeType +
                   " port=" + std::to_string(devicePort));
    // These are cleared so the handshake counts only replies that arrive from here on.
    sizeRows = sizeCols = 0;
    idReceived = sizeReceived = prefixReceived = false;
    prefix = "/monome";

    // Id and size complete the handshake. The prefix, which the device sends
    // after them, gets one more wait: LEDs sent before it would go unheard.
    const auto handshakeStart = Clock::now();
    bool infoReceived = false;
    while (!infoReceived && !cancelled() && elapsedMs(handshakeStart) < kWindowMs)
    {
        // Each slice sends the host, port and info requests again. The host and port messages
        // direct the device's output to this socket.
        if (!sendToActiveDevice(OscMessage{"/sys/host", {}}.add(kLocalHost)) ||
            !sendToActiveDevice(OscMessage{"/sys/port", {}}.add(localPort)) || !requestInfo())
            break;
        // This is true once the id and the size have arrived, even if the prefix did not come
        // within the slice.
        infoReceived = waitForDeviceInfo(kWaitSliceMs);
    }
    if (!infoReceived)
        return fail(cancelled() ? nullptr : "[monome] serialosc info handshake timed out");

    if (sizeCols <= 0 || sizeRows <= 0 || devicePort <= 0 || activeId.empty())
        return fail(nullptr);
    device = tolv::monome::GridDeviceInfo{"serialosc:" + activeId, activeId, activeType, "serialosc",
                                          sizeRows, sizeCols};
    // The prefix cannot be empty after normalizePrefix; the fallback applies only if it was never
    // set.
    activePrefix = prefix.empty() ? "/monome" : prefix;
    attemptLog.finish();
    // Turns all LEDs off; this has to come after device is set, because clear refuses to send
    // without it.
    clear();
    return true;
}

void SerialOscGridRuntime::receiveAndHandle(int timeoutMs)
{
    if (!socket.waitReadable(timeoutMs))
        return;
    // Bounded, so that a flood cannot hold up the worker's frames; the rest waits in the socket.
    for (int count = 0; count < kMaxDatagramsPerRead; ++count)
    {
        arrival.readAt = Clock::now();
        if (!socket.receiveNow(datagram))
            return;
        arrival.kernelReceivedAt = datagram.kernelReceivedAt;
        // A datagram that does not decode is dropped without notice.
        if (const auto message = tolv::monome::decodeOscMessage(datagram.bytes.data(), datagram.bytes.size()))
            handleMessage(*message, datagram.senderAddress, datagram.senderPort);
    }
}

template <typename Done>
bool SerialOscGridRuntime::receiveUntil(int timeoutMs, Done done)
{
    // A negative timeout means waiting without limit; the deadline is then never consulted.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    while (!done() && !cancelled())
    {
        int waitMs = -1;
        if (timeoutMs >= 0)
        {
            // Rounded up: a truncated wait would spin through the last fraction of a millisecond.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                break;
            waitMs = static_cast<int>(left);
        }
        receiveAndHandle(waitMs);
    }
    // The condition is checked again so that a cancel or timeout still reports true if the
    // condition was met in time.
    return done();
}

bool SerialOscGridRuntime::waitForGridDiscovery(int timeoutMs)
{
    // Grids already known from earlier replies are chosen at once, before any waiting.
    chooseDiscoveredGrid();
    return receiveUntil(timeoutMs, [this] { return devicePort > 0; });
}

bool SerialOscGridRuntime::waitForDeviceInfo(int timeoutMs)
{
    receiveUntil(timeoutMs, [this] { return idReceived && sizeReceived && prefixReceived; });
    return idReceived && sizeReceived;
}

void SerialOscGridRuntime::chooseDiscoveredGrid()
{
    const DiscoveredDevice* chosen = nullptr;
    for (const auto& [id, entry] : discovered)
        if (isGridType(entry.type) && entry.port > 0 && (chosen == nullptr || entry.id < chosen->id))
            chosen = &entry;
    if (chosen == nullptr)
        return;
    activeId = chosen->id;
    activeType = chosen->type;
    devicePort = chosen->port;
}

void SerialOscGridRuntime::wakeWaiters()
{
    // Wakes a thread blocked in waitReadable, so its wait ends early.
    socket.wake();
}

bool SerialOscGridRuntime::waitForDeviceAnnouncement(int timeoutMs)
{
    // Both flags are cleared after they are read. Each add or remove sets notifyRearmNeeded, and
    // the notify request is sent again here.
    receiveUntil(std::max(0, timeoutMs), [this] { return deviceAnnounced || notifyRearmNeeded; });
    const bool announced = deviceAnnounced;
    const bool rearm = notifyRearmNeeded;
    deviceAnnounced = notifyRearmNeeded = false;
    if (rearm)
        requestNotify();
    return announced;
}

std::optional<tolv::monome::GridDeviceInfo> SerialOscGridRuntime::connectedDevice() const
{
    return device;
}

bool SerialOscGridRuntime::isConnected() const
{
    return device.has_value();
}

void SerialOscGridRuntime::setKeyHandler(KeyHandler handler)
{
    keyHandler = std::move(handler);
}

bool SerialOscGridRuntime::poll(int timeoutMs)
{
    if (!device)
        return false;
    // This snapshot of the counter lets the wait end as soon as one new key has been delivered.
    const auto keysBefore = deliveredKeys;
    // Keys that came in while connecting first, then the socket's, as they are read.
    deliveringKeys = true;
    for (const auto& key : pendingKeys)
        handleKey(key.x, key.y, key.pressed);
    pendingKeys.clear();
    // A zero timeout reads only what is already waiting and does not block.
    if (timeoutMs == 0)
        receiveAndHandle(0);
    else
    {
        const auto ready = [&] { return deliveredKeys != keysBefore || notifyRearmNeeded || deviceRemoved; };
        receiveUntil(timeoutMs, ready);
    }
    deliveringKeys = false;

    if (notifyRearmNeeded)
    {
        notifyRearmNeeded = false;
        // After an add or remove, notification is requested again and the device is asked for its
        // info once more.
        requestNotify();
        requestInfo();
    }
    // Returns false once the daemon has reported that the active device was removed.
    return !deviceRemoved;
}

void SerialOscGridRuntime::handleKey(std::uint32_t x, std::uint32_t y, bool pressed)
{
    // Outside poll, keys are queued, so the key handler runs only inside poll's delivery.
    if (!deliveringKeys)
    {
        pendingKeys.push_back({x, y, pressed});
        return;
    }
    ++deliveredKeys;
    if (keyHandler)
        keyHandler(x, y, pressed);
}

bool SerialOscGridRuntime::clear()
{
    if (!device || devicePort <= 0)
        return false;
    return sendToActiveDevice(OscMessage{activePrefix + "/grid/led/level/all", {}}.add(0));
}

bool SerialOscGridRuntime::ledLevelMap8x8(std::uint32_t xOffset, std::uint32_t yOffset, const std::uint8_t* levels)
{
    if (levels == nullptr || !device || devicePort <= 0)
        return false;
    OscMessage message;
    message.address = activePrefix + "/grid/led/level/map";
    message.arguments.reserve(66);
    // The message has 66 integer arguments: the two offsets, then 64 levels, each capped at 15.
    message.add(static_cast<std::int32_t>(xOffset)).add(static_cast<std::int32_t>(yOffset));
    for (int i = 0; i < 64; ++i)
        message.add(std::min<std::int32_t>(levels[i], kMaxLevel));
    return sendToActiveDevice(message);
}

void SerialOscGridRuntime::disconnect()
{
    closeSocket();
    // The attempt log is forgotten only when a device was connected.
    if (device)
        attemptLog.forget();
    resetSession();
}

bool SerialOscGridRuntime::sendToSerialoscServer(const OscMessage& message)
{
    return socket.sendTo(serverPort, tolv::monome::encodeOscMessage(message));
}

bool SerialOscGridRuntime::sendToActiveDevice(const OscMessage& message)
{
    // Without a device port, this returns false without sending anything.
    return devicePort > 0 && socket.sendTo(devicePort, tolv::monome::encodeOscMessage(message));
}

bool SerialOscGridRuntime::requestNotify()
{
    return localPort > 0 &&
           sendToSerialoscServer(OscMessage{"/serialosc/notify", {}}.add(kLocalHost).add(localPort));
}

bool SerialOscGridRuntime::requestList()
{
    return localPort > 0 &&
           sendToSerialoscServer(OscMessage{"/serialosc/list", {}}.add(kLocalHost).add(localPort));
}

bool SerialOscGridRuntime::requestInfo()
{
    return localPort > 0 && sendToActiveDevice(OscMessage{"/sys/info", {}}.add(localPort));
}

void SerialOscGridRuntime::handleMessage(const OscMessage& message, const std::string& senderAddress, int senderPort)
{
    const auto& address = message.address;
    // Only the daemon speaks for the daemon, and only the chosen device's
    // port for the device: anyone else on this machine is ignored.
    const bool fromLocalHost = senderAddress == kLocalHost;
    const bool fromServer = fromLocalHost && senderPort == serverPort;
    const bool fromDevice = fromLocalHost && devicePort > 0 && senderPort == devicePort;

    if (address.rfind("/serialosc/", 0) == 0)
    {
        if (!fromServer)
            return;
        if (address == "/serialosc/device")
        {
            // The arguments must be string, string and int, which are variant indices 2, 2 and 0:
            // the id, the type and the port.
            if (message.arguments.size() < 3 || message.arguments[0].index() != 2 ||
                message.arguments[1].index() != 2 || message.arguments[2].index() != 0)
                return;
            const DiscoveredDevice entry{message.stringAt(0), message.stringAt(1), message.intAt(2)};
            if (isGridType(entry.type) && entry.port > 0)
                deviceAnnounced = true;
            // Every entry is stored under its id, grid or not, and a later announcement for the
            // same id overwrites the earlier one.
            discovered[entry.id] = entry;
            chooseDiscoveredGrid();
        }
        else if (address == "/serialosc/add")
        {
            notifyRearmNeeded = true;
            deviceAnnounced = true;
        }
        else if (address == "/serialosc/remove")
        {
            notifyRearmNeeded = true;
            if (!message.arguments.empty() && message.arguments[0].index() == 2)
            {
                const auto& id = message.stringAt(0);
                if (!id.empty())
                {
                    discovered.erase(id);
                    // Only the removal of the active device ends the session; other removals just
                    // drop their entries.
                    if (id == activeId)
                        deviceRemoved = true;
                }
            }
        }
    }
    else if (!fromDevice)
        return;
    else if (endsWith(address, "/grid/key"))
    {
        // First, as nearly everything a connected device sends is a key.
        if (message.hasTypes("iii"))
            handleKey(static_cast<std::uint32_t>(std::max(0, message.intAt(0))),
                      static_cast<std::uint32_t>(std::max(0, message.intAt(1))), message.intAt(2) != 0);
    }
    else if (address == "/sys/id")
    {
        // Once an id is known, a reply carrying a different id is ignored.
        if (!message.hasTypes("s") || (!activeId.empty() && activeId != message.stringAt(0)))
            return;
        activeId = message.stringAt(0);
        idReceived = true;
    }
    else if (address == "/sys/size")
    {
        if (!message.hasTypes("ii"))
            return;
        const auto x = message.intAt(0);
        const auto y = message.intAt(1);
        sizeCols = std::max(0, x);
        sizeRows = std::max(0, y);
        // Negative sizes are stored as 0, and the size counts as received only when both
        // dimensions are positive.
        sizeReceived = x > 0 && y > 0;
    }
    else if (address == "/sys/prefix")
    {
        if (!message.hasTypes("s"))
            return;
        // Both prefixes are updated, so LED messages sent after this use the new prefix
        // immediately.
        prefix = activePrefix = normalizePrefix(message.stringAt(0));
        prefixReceived = true;
    }
}
