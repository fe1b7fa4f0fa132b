#pragma once

#include "grid/SerialGridProtocol.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolv::monome::test
{

// A grid on a pseudo-terminal that speaks the current serial protocol: it
// answers the opening queries (not before readyAfter), sends keys and keeps
// every frame the host sent.
class FakeSerialGrid
{
public:
    using Frame = serial::FrameParser::Frame;

    FakeSerialGrid(int cols, int rows, std::string id,
                   std::chrono::milliseconds readyAfter = std::chrono::milliseconds(0));
    ~FakeSerialGrid();

    bool isOpen() const { return masterFd >= 0; }
    // The device node the host opens.
    const std::string& path() const { return slavePath; }
    void sendKey(int x, int y, bool down);
    // Closes the device side: the host sees a hang-up.
    void hangUp();

    std::vector<Frame> framesOfType(std::uint8_t type) const;
    // Off: nothing is kept (for long runs, where a growing record would stall the fake).
    void setRecording(bool on) { recording = on; }

private:
    void run();
    void handle(const Frame& frame);
    void write(const std::vector<std::uint8_t>& bytes);

    const int cols;
    const int rows;
    const std::string id;
    const std::chrono::steady_clock::time_point readyAt;
    int masterFd = -1;
    int slaveFd = -1;
    std::string slavePath;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> recording{true};
    mutable std::mutex mutex;
    std::vector<Frame> frames;
};

} // namespace tolv::monome::test
