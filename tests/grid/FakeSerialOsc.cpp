/*
 * Emulates the serialosc daemon over loopback UDP. A server socket answers /serialosc/notify and
 * /serialosc/list, and each added device gets its own socket and thread that handles /sys messages
 * and records what it receives. One mutex guards the device map, the subscriber list, the notify
 * count and each device's port, prefix and received messages. Both kinds of thread take it only
 * after a datagram has been decoded. A device lives in a unique_ptr, so its thread's reference
 * stays valid until removeDevice or the destructor moves it out, stops its loop, wakes its socket
 * and joins its thread.
 */
#include "FakeSerialOsc.h"

namespace tolv::monome::test
{

FakeSerialOsc::FakeSerialOsc()
{
    server.open(0);
    serverThread = std::thread([this] { serverLoop(); });
}

FakeSerialOsc::~FakeSerialOsc()
{
    // The loop checks stopServer only after receive returns, so the flag is set before wake.
    stopServer = true;
    server.wake();
    serverThread.join();
    // Ids are copied first, and each device is moved out under the lock but joined outside it,
    // because device threads take the same mutex while handling a message.
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : devices)
            ids.push_back(entry.first);
    }
    for (const auto& id : ids)
    {
        std::unique_ptr<Device> device;
        {
            std::lock_guard<std::mutex> lock(mutex);
            device = std::move(devices[id]);
            devices.erase(id);
        }
        device->stop = true;
        device->socket.wake();
        device->thread.join();
    }
}

int FakeSerialOsc::addDevice(const DeviceSpec& spec, bool announce)
{
    auto device = std::make_unique<Device>();
    device->spec = spec;
    device->socket.open(0);
    // The pointer stays valid after the unique_ptr moves into the map, since the Device itself
    // does not move.
    auto* raw = device.get();
    const int port = raw->socket.localPort();
    std::lock_guard<std::mutex> lock(mutex);
    devices[spec.id] = std::move(device);
    // The thread is assigned while the lock is held, so removeDevice and the destructor, which
    // take the lock first, never join an unassigned thread.
    raw->thread = std::thread([this, raw] { deviceLoop(*raw); });
    // With announce false the device is added silently and shows up only in /serialosc/list
    // replies.
    if (announce)
        notifySubscribersLocked("/serialosc/add", *raw);
    return port;
}

void FakeSerialOsc::removeDevice(const std::string& id)
{
    std::unique_ptr<Device> device;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = devices.find(id);
        if (found == devices.end())
            return;
        device = std::move(found->second);
        devices.erase(found);
        // Sent before the device stops, while its socket can still report its port.
        notifySubscribersLocked("/serialosc/remove", *device);
    }
    device->stop = true;
    device->socket.wake();
    device->thread.join();
}

// The caller must hold mutex. After each add or remove, a client has to send /serialosc/notify
// again to hear the next one.
void FakeSerialOsc::notifySubscribersLocked(const char* address, const Device& device)
{
    // The daemon's notification is one-shot: it forgets the subscribers once it fired.
    const auto message = OscMessage{address, {}}
                             .add(device.spec.id)
                             .add(device.spec.type)
                             .add(static_cast<std::int32_t>(device.socket.localPort()));
    for (const int port : subscribers)
        server.sendTo(port, encodeOscMessage(message));
    subscribers.clear();
}

void FakeSerialOsc::sendKey(const std::string& id, int x, int y, int state)
{
    std::lock_guard<std::mutex> lock(mutex);
    // at throws std::out_of_range for an unknown id; this applies to every per-device query below.
    const auto& device = *devices.at(id);
    // The daemon adds the leading slash a prefix lacks.
    const auto& prefix = device.spec.prefix;
    // rfind with position 0 is a starts-with test: prefix "monome" becomes "/monome/grid/key", and
    // "/m" becomes "/m/grid/key".
    const auto address = (prefix.rfind('/', 0) == 0 ? prefix : "/" + prefix) + "/grid/key";
    // Goes to the port set by the last /sys/port message this device received.
    device.socket.sendTo(device.clientPort, encodeOscMessage(OscMessage{address, {}}.add(x).add(y).add(state)));
}

int FakeSerialOsc::devicePort(const std::string& id) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return devices.at(id)->socket.localPort();
}

int FakeSerialOsc::clientPort(const std::string& id) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return devices.at(id)->clientPort;
}

std::vector<OscMessage> FakeSerialOsc::messagesTo(const std::string& id) const
{
    std::lock_guard<std::mutex> lock(mutex);
    // Returns a copy, so later messages do not change what the caller holds.
    return devices.at(id)->received;
}

void FakeSerialOsc::clearMessages(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mutex);
    devices.at(id)->received.clear();
}

int FakeSerialOsc::notifyRequests() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return notifyCount;
}

int FakeSerialOsc::notifySubscribers() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(subscribers.size());
}

void FakeSerialOsc::serverLoop()
{
    LoopbackUdpSocket::Datagram datagram;
    while (!stopServer)
    {
        // A failed receive just loops, which rechecks stopServer.
        if (!server.receive(-1, datagram))
            continue;
        const auto message = decodeOscMessage(datagram.bytes.data(), datagram.bytes.size());
        // Both requests carry a host string and a reply port; only the int at index 1 is used.
        if (!message || !message->hasTypes("si"))
            continue;
        const int replyPort = message->intAt(1);
        std::lock_guard<std::mutex> lock(mutex);
        if (message->address == "/serialosc/notify")
        {
            ++notifyCount;
            subscribers.push_back(replyPort);
        }
        else if (message->address == "/serialosc/list")
        {
            // One /serialosc/device reply is sent for each device, carrying its map key, its type
            // and its own port.
            for (const auto& [id, device] : devices)
                server.sendTo(replyPort, encodeOscMessage(OscMessage{"/serialosc/device", {}}
                                                              .add(id)
                                                              .add(device->spec.type)
                                                              .add(static_cast<std::int32_t>(
                                                                  device->socket.localPort()))));
        }
    }
}

void FakeSerialOsc::deviceLoop(Device& device)
{
    LoopbackUdpSocket::Datagram datagram;
    while (!device.stop)
    {
        if (!device.socket.receive(-1, datagram))
            continue;
        const auto message = decodeOscMessage(datagram.bytes.data(), datagram.bytes.size());
        if (!message)
            continue;
        std::lock_guard<std::mutex> lock(mutex);
        const auto& spec = device.spec;
        // The port and prefix stored here are what sendKey and later /sys/info replies use.
        if (message->address == "/sys/port" && message->hasTypes("i"))
            device.clientPort = message->intAt(0);
        else if (message->address == "/sys/prefix" && message->hasTypes("s"))
            device.spec.prefix = message->stringAt(0);
        else if (message->address == "/sys/info" && spec.answersInfo)
        {
            // An int argument picks the reply port; otherwise the reply goes to the stored client
            // port. Devices whose answersInfo is false stay silent.
            const int port = message->hasTypes("i") ? message->intAt(0) : device.clientPort;
            const auto send = [&](const OscMessage& reply) { device.socket.sendTo(port, encodeOscMessage(reply)); };
            // A non-empty reportedId lets a device claim an id different from the key it is stored
            // under.
            send(OscMessage{"/sys/id", {}}.add(spec.reportedId.empty() ? spec.id : spec.reportedId));
            send(OscMessage{"/sys/size", {}}.add(spec.cols).add(spec.rows));
            send(OscMessage{"/sys/host", {}}.add("127.0.0.1"));
            send(OscMessage{"/sys/port", {}}.add(device.clientPort));
            send(OscMessage{"/sys/prefix", {}}.add(spec.prefix));
            send(OscMessage{"/sys/rotation", {}}.add(0));
        }
        // Every decoded message is recorded after it is handled, including /sys ones.
        if (recording)
            device.received.push_back(*message);
    }
}

} // namespace tolv::monome::test
