#pragma once

#include "GridDeviceInfo.h"
#include "GridRuntime.h"
#include "SerialOscGridRuntime.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

// Owns the connection to one grid and everything that runs at device pace:
// a worker thread that connects (and keeps trying while unconnected), polls
// keys, renders LED frames every 16 ms and sends only the changed 8x8
// quadrants. Only one host per process drives a grid.
//
// Threads: the worker runs both callbacks; the message thread calls start(),
// stop() and getConnectionState(); the audio thread calls only
// getRtConnectionState(), one atomic load.
class JuceMonomeHost
{
public:
    enum class Transport : int
    {
        none = 0,
        libmonome = 1,
        serialosc = 2,
    };

    struct ConnectionState
    {
        bool ownsRuntime = false;
        bool connected = false;
        Transport transport = Transport::none;
        std::string path;
        std::string serial;
        std::string name;
        std::string protocol;
        std::int32_t rows = 0;
        std::int32_t cols = 0;
    };

    struct RtConnectionState
    {
        bool ownsRuntime = false;
        bool connected = false;
        Transport transport = Transport::none;
        std::int32_t rows = 0;
        std::int32_t cols = 0;
    };

    struct Pulse
    {
        float x = 0.0f;
        float y = 0.0f;
        float age = 0.0f;
    };

    using KeyCallback = std::function<void(std::uint32_t x, std::uint32_t y, bool pressed)>;
    using RenderCallback = std::function<void(int cols, int rows, std::vector<float>& levels)>;

    // Where the transports look; tests point them at their fakes.
    struct Endpoints
    {
        int serialoscPort = SerialOscGridRuntime::kServerPort;
        tolv::monome::MonomeLibrary* library = nullptr; // null: the process default
        std::string deviceFolder = "/dev";
        // For the latency harness: serialosc datagrams carry the kernel's receive time.
        bool receiveTimestamps = false;
        // The worker asks for a priority above ordinary threads (see ThreadPriority.h).
        bool raiseWorkerPriority = true;
    };

    static constexpr int kFrameMs = 16;
    static constexpr int kReconnectIntervalMs = 2000;

    JuceMonomeHost(KeyCallback keyCallback, RenderCallback renderCallback);
    JuceMonomeHost(KeyCallback keyCallback, RenderCallback renderCallback, Endpoints endpoints);
    ~JuceMonomeHost();
    JuceMonomeHost(const JuceMonomeHost&) = delete;
    JuceMonomeHost& operator=(const JuceMonomeHost&) = delete;

    void start();
    void stop();
    bool isRunning() const { return running.load(); }
    ConnectionState getConnectionState() const;
    RtConnectionState getRtConnectionState() const { return unpackRtConnectionState(rtState.load()); }

    static std::uint64_t packRtConnectionState(const RtConnectionState& state);
    static RtConnectionState unpackRtConnectionState(std::uint64_t word);
    static std::uint64_t packKey(std::uint32_t x, std::uint32_t y) { return (std::uint64_t{x} << 32) | y; }
    static const char* transportName(Transport transport);

    // Only inside the key callback: when the key reached the machine and the worker.
    tolv::monome::KeyArrival currentKeyArrival() const;

private:
    using Clock = std::chrono::steady_clock;

    struct FailureTracker
    {
        int count = 0;
        Clock::time_point firstFailure;
    };

    // Claims ownership for this host; gMonomeOwnerMutex held.
    void claimAndStartLocked();
    void workerLoop();
    bool connectAnyTransport();
    void waitBeforeNextAttempt();
    // True when the connection must be dropped.
    bool recordPollFailure(FailureTracker& failures, const char* stage);
    void disconnectActive();
    void shutDownActiveTransport();
    bool activePoll(int timeoutMs);
    bool activeIsConnected();

    void updateConnectionState(const std::optional<tolv::monome::GridDeviceInfo>& info, Transport transport);
    void publishRtConnectionState(bool ownsRuntime, bool connected, Transport transport, std::int32_t cols,
                                  std::int32_t rows);
    void dispatchKeyFromRuntime(std::uint32_t x, std::uint32_t y, bool pressed);
    void releaseAllHeldNonCornerKeys();
    void updateRenderFrame(float elapsedSeconds);
    void pushDirtyTilesToDevice();
    void clearTileState();
    void clearRenderState();
    void resetTileStateForDevice(std::int32_t deviceCols, std::int32_t deviceRows);
    void resetRenderStateForDevice(std::int32_t deviceCols, std::int32_t deviceRows);

    tolv::monome::GridRuntime directRuntime;
    SerialOscGridRuntime serialoscRuntime;
    KeyCallback keyCallback;
    RenderCallback renderCallback;
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequested{false};
    std::thread worker;
    mutable std::mutex stateMutex;
    ConnectionState connectionState;
    std::atomic<std::uint64_t> rtState{0};
    std::vector<Pulse> pulses;
    std::vector<std::uint32_t> sentLevels;
    std::vector<std::uint32_t> targetLevels;
    std::vector<float> pulseField;
    std::vector<float> baseLevels;
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    Transport activeTransport = Transport::none;
    std::unordered_set<std::uint64_t> heldKeys;
    const bool raiseWorkerPriority;
};
