#pragma once

#include "grid/LoopbackUdpSocket.h"
#include "grid/OscMessage.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolv::monome::test
{

// A stand-in for the serialosc daemon on loopback UDP: answers list and
// notify on its server port, and gives each device its own port that answers
// /sys/*, sends keys and records everything else it is sent.
class FakeSerialOsc
{
public:
    struct DeviceSpec
    {
        std::string id;
        std::string type = "monome 128";
        int cols = 16;
        int rows = 8;
        std::string prefix = "/monome";
        bool answersInfo = true;
        std::string reportedId = {}; // what /sys/id says, when not the id
    };

    FakeSerialOsc();
    ~FakeSerialOsc();

    int serverPort() const { return server.localPort(); }
    // Returns the device's port; announce sends /serialosc/add to the notify subscribers.
    int addDevice(const DeviceSpec& spec, bool announce);
    void removeDevice(const std::string& id);
    // A key from the device's own port, to where the client asked keys to go.
    void sendKey(const std::string& id, int x, int y, int state);
    int devicePort(const std::string& id) const;
    int clientPort(const std::string& id) const;

    std::vector<OscMessage> messagesTo(const std::string& id) const;
    // Off: nothing is kept (for long runs, where a growing record would stall the fake).
    void setRecording(bool on) { recording = on; }
    void clearMessages(const std::string& id);
    int notifyRequests() const;
    int notifySubscribers() const;

private:
    struct Device
    {
        DeviceSpec spec;
        LoopbackUdpSocket socket;
        std::thread thread;
        std::atomic<bool> stop{false};
        int clientPort = 0;
        std::vector<OscMessage> received;
    };

    void serverLoop();
    void deviceLoop(Device& device);
    void notifySubscribersLocked(const char* address, const Device& device);

    mutable std::mutex mutex;
    LoopbackUdpSocket server;
    std::thread serverThread;
    std::atomic<bool> stopServer{false};
    std::atomic<bool> recording{true};
    std::map<std::string, std::unique_ptr<Device>> devices;
    std::vector<int> subscribers;
    int notifyCount = 0;
};

} // namespace tolv::monome::test
