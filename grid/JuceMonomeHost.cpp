/*
 * Runs one worker thread per process that keeps a grid connected, trying the serialosc runtime
 * first and the direct libmonome runtime after it. Each frame the worker drains key events and
 * ages the pulse rings started by key presses. It then merges those rings with the levels from the
 * render callback and sends only the 8x8 tiles that changed. Connection state is kept in two
 * forms: a full copy under stateMutex, and a 64-bit word in rtState for readers that must not
 * lock. A process-wide registry lets one host own the grid; hosts started while another owns it
 * are queued, and stop hands ownership to the first in the queue.
 */
#include "JuceMonomeHost.h"

#include "GridLog.h"
#include "ThreadPriority.h"

#include <algorithm>
#include <cmath>

using tolv::monome::GridDeviceInfo;
using tolv::monome::writeGridLog;

namespace
{
constexpr auto kFrameInterval = std::chrono::milliseconds(JuceMonomeHost::kFrameMs);
// When a frame runs more than 80 ms late, the schedule restarts from that frame instead of firing
// catch-up frames.
constexpr auto kMaxFrameLag = std::chrono::milliseconds(80);
// Together with kFailuresBeforeGrace, a connection is dropped only on the third consecutive poll
// failure that comes at least 250 ms after the first one.
constexpr auto kPollFailureGrace = std::chrono::milliseconds(250);
constexpr auto kFailureBackoff = std::chrono::milliseconds(2);
constexpr int kFailuresBeforeGrace = 2;
// Outside the 0 to 15 range of real levels, so every cell differs from its target after a reset
// and each tile is sent on the first frame.
constexpr std::uint32_t kUnsentLevel = 999;
constexpr int kQuadrant = 8;

// Pulse rings grow at 5 cells per second and die after 1.6 s. Each ring adds at most level 6 to a
// cell, so a ring brightens unlit cells but never reaches full brightness.
constexpr std::size_t kMaxPulses = 32;
constexpr float kPulseLifeSeconds = 1.6f;
constexpr float kPulseSpeedCellsPerSecond = 5.0f;
constexpr float kPulseRingWidthCells = 0.65f;
constexpr float kPulseGain = 5.0f;
constexpr long kMaxPulseLevel = 6;
constexpr long kMaxLevel = 15;

// One owner per process; hosts refused while another owned it wait here, in
// order, and the first of them takes over when the owner stops.
std::mutex gMonomeOwnerMutex;
// The owner, the waiting list and every claim or release are guarded by gMonomeOwnerMutex.
JuceMonomeHost* gMonomeOwner = nullptr;
std::vector<JuceMonomeHost*> gMonomeWaiting;

// Negative values become 0 and large ones are capped, so a column count of 70000 packs as 65535.
std::uint64_t clampField(std::int64_t value, std::int64_t maximum)
{
    return static_cast<std::uint64_t>(std::clamp<std::int64_t>(value, 0, maximum));
}

// Negative dimensions count as zero, so the product is never negative.
std::size_t cellCount(std::int32_t cols, std::int32_t rows)
{
    return static_cast<std::size_t>(std::max(cols, 0)) * static_cast<std::size_t>(std::max(rows, 0));
}
} // namespace

JuceMonomeHost::JuceMonomeHost(KeyCallback keyCallbackToUse, RenderCallback renderCallbackToUse)
    : JuceMonomeHost(std::move(keyCallbackToUse), std::move(renderCallbackToUse), Endpoints())
{
}

JuceMonomeHost::JuceMonomeHost(KeyCallback keyCallbackToUse, RenderCallback renderCallbackToUse, Endpoints endpoints)
    : directRuntime(endpoints.library != nullptr ? *endpoints.library : tolv::monome::defaultMonomeLibrary(),
                    endpoints.deviceFolder),
      serialoscRuntime(endpoints.serialoscPort),
      keyCallback(std::move(keyCallbackToUse)),
      renderCallback(std::move(renderCallbackToUse)),
      raiseWorkerPriority(endpoints.raiseWorkerPriority)
{
    // Both runtimes watch stopRequested, so stop() also ends their retry sleeps early.
    directRuntime.setCancelFlag(&stopRequested);
    serialoscRuntime.setCancelFlag(&stopRequested);
    serialoscRuntime.setReceiveTimestamps(endpoints.receiveTimestamps);
}

JuceMonomeHost::~JuceMonomeHost()
{
    stop();
}

const char* JuceMonomeHost::transportName(Transport transport)
{
    switch (transport)
    {
    case Transport::libmonome:
        return "libmonome";
    case Transport::serialosc:
        return "serialosc";
    case Transport::none:
        break;
    }
    return "none";
}

// Bit 0 holds ownership, bit 1 holds connected, bits 2 and 3 hold the transport, bits 16 to 31
// hold cols and bits 32 to 47 hold rows. For example, an owned, connected 16x8 grid sets bits 0
// and 1, adds 16 shifted left 16 and 8 shifted left 32, plus the transport bits.
std::uint64_t JuceMonomeHost::packRtConnectionState(const RtConnectionState& state)
{
    return (state.ownsRuntime ? 1u : 0u) | (state.connected ? 2u : 0u) |
           (clampField(static_cast<int>(state.transport), 3) << 2) | (clampField(state.cols, 65535) << 16) |
           (clampField(state.rows, 65535) << 32);
}

JuceMonomeHost::RtConnectionState JuceMonomeHost::unpackRtConnectionState(std::uint64_t word)
{
    RtConnectionState state;
    state.ownsRuntime = (word & 1u) != 0;
    state.connected = (word & 2u) != 0;
    const auto transport = (word >> 2) & 3u;
    // Transport values 0 and 3 both read back as none.
    state.transport = transport == 1 ? Transport::libmonome : transport == 2 ? Transport::serialosc : Transport::none;
    state.cols = static_cast<std::int32_t>((word >> 16) & 0xFFFFu);
    state.rows = static_cast<std::int32_t>((word >> 32) & 0xFFFFu);
    return state;
}

JuceMonomeHost::ConnectionState JuceMonomeHost::getConnectionState() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return connectionState;
}

// A host refused because another owns the runtime publishes an empty state and rtState 0. It joins
// the waiting list once, however often start is called, and no worker is started for it.
void JuceMonomeHost::start()
{
    if (running)
        return;
    std::lock_guard<std::mutex> ownerLock(gMonomeOwnerMutex);
    if (gMonomeOwner != nullptr && gMonomeOwner != this)
    {
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            connectionState = {};
        }
        rtState = 0;
        if (std::find(gMonomeWaiting.begin(), gMonomeWaiting.end(), this) == gMonomeWaiting.end())
            gMonomeWaiting.push_back(this);
        writeGridLog("[monome] runtime already owned by another processor instance; skipping start");
        return;
    }
    claimAndStartLocked();
}

// Callers hold gMonomeOwnerMutex, as the name's suffix marks. stopRequested is cleared before the
// thread starts, so the new worker does not exit at once. rtState 1 is the packed word with only
// the ownership bit set.
void JuceMonomeHost::claimAndStartLocked()
{
    gMonomeWaiting.erase(std::remove(gMonomeWaiting.begin(), gMonomeWaiting.end(), this), gMonomeWaiting.end());
    if (gMonomeOwner != this)
    {
        gMonomeOwner = this;
        writeGridLog("[monome] runtime owner claimed by processor instance");
    }
    stopRequested = false;
    running = true;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        connectionState.ownsRuntime = true;
    }
    rtState = 1;
    worker = std::thread([this] { workerLoop(); });
}

void JuceMonomeHost::stop()
{
    {
        // The owner lock is held only for this check and released before the join. A host that
        // calls start while the worker is being joined still sees this as owner and is queued, so
        // the hand-over at the end reaches it.
        std::lock_guard<std::mutex> ownerLock(gMonomeOwnerMutex);
        if (gMonomeOwner != this)
        {
            gMonomeWaiting.erase(std::remove(gMonomeWaiting.begin(), gMonomeWaiting.end(), this),
                                 gMonomeWaiting.end());
            running = false;
            rtState = 0;
            return;
        }
    }

    stopRequested = true;
    // Wakes a worker blocked waiting for a serialosc announcement, so the join below is not held
    // up for the rest of the reconnect interval.
    serialoscRuntime.wakeWaiters();
    if (worker.joinable())
        worker.join();

    // Runtimes and render state are torn down only after the worker has been joined, so no other
    // thread is touching them.
    serialoscRuntime.clear();
    serialoscRuntime.disconnect();
    directRuntime.clear();
    directRuntime.disconnect();
    clearTileState();
    clearRenderState();
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        connectionState = {};
        connectionState.ownsRuntime = true;
    }
    activeTransport = Transport::none;
    rtState = 1;
    running = false;

    std::lock_guard<std::mutex> ownerLock(gMonomeOwnerMutex);
    if (gMonomeOwner == this)
    {
        gMonomeOwner = nullptr;
        writeGridLog("[monome] runtime owner released");
        // The next waiting host is started from this thread while the owner lock is still held, as
        // claimAndStartLocked requires.
        if (!gMonomeWaiting.empty())
            gMonomeWaiting.front()->claimAndStartLocked();
    }
}

void JuceMonomeHost::workerLoop()
{
    if (raiseWorkerPriority)
        tolv::monome::raiseCurrentThreadPriority();
    FailureTracker failures;
    auto lastFrameTime = Clock::now();
    auto deadline = lastFrameTime + kFrameInterval;

    // Past the grace window the connection is dropped and the tracker reset. Otherwise the worker
    // sleeps 2 ms so a poll that keeps failing does not spin.
    const auto handleFailure = [&](const char* stage) {
        if (recordPollFailure(failures, stage))
        {
            disconnectActive();
            failures = {};
        }
        else
            std::this_thread::sleep_for(kFailureBackoff);
    };

    while (!stopRequested)
    {
        if (activeTransport == Transport::none)
        {
            if (connectAnyTransport())
            {
                failures = {};
                lastFrameTime = Clock::now();
                deadline = lastFrameTime + kFrameInterval;
            }
            else if (!stopRequested)
                waitBeforeNextAttempt();
            continue;
        }
        if (!activeIsConnected())
        {
            disconnectActive();
            continue;
        }

        // Rounded up: a truncated wait would spin through the last fraction of a millisecond of every frame.
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        // poll can return early when keys arrive; the loop then polls again until the deadline
        // passes.
        if (!activePoll(static_cast<int>(std::max<std::int64_t>(0, remaining.count()))))
        {
            handleFailure("wait");
            continue;
        }
        // Only the count is reset. firstFailure is set again on the next failure, so the grace
        // window measures consecutive failures only.
        failures.count = 0;
        if (Clock::now() < deadline)
            continue;

        const auto frameTime = Clock::now();
        if (!activePoll(0))
        {
            handleFailure("drain");
            continue;
        }
        failures.count = 0;
        updateRenderFrame(std::chrono::duration<float>(frameTime - lastFrameTime).count());
        pushDirtyTilesToDevice();
        // For example, with a deadline at 100 ms and the frame at 150 ms, 180 is not before 150,
        // so the deadline advances by one interval and the lag is recovered through shorter waits.
        // With the frame at 200 ms, 180 is before 200, so the next deadline becomes 200 ms plus
        // one interval.
        deadline = deadline + kMaxFrameLag < frameTime ? frameTime + kFrameInterval : deadline + kFrameInterval;
        lastFrameTime = frameTime;
    }

    // Key-ups for every held key reach the callback before the transport is closed.
    releaseAllHeldNonCornerKeys();
    shutDownActiveTransport();
}

bool JuceMonomeHost::connectAnyTransport()
{
    // The direct runtime is tried only when serialosc finds nothing and no stop has been
    // requested.
    bool serialoscFailed = false;
    if (serialoscRuntime.connectFirstAvailable())
        activeTransport = Transport::serialosc;
    else
    {
        serialoscFailed = true;
        if (!stopRequested && directRuntime.connectFirstAvailable())
            activeTransport = Transport::libmonome;
    }

    std::optional<GridDeviceInfo> info;
    if (activeTransport == Transport::serialosc)
        info = serialoscRuntime.connectedDevice();
    else if (activeTransport == Transport::libmonome)
    {
        info = directRuntime.connectedDevice();
        // A grid found directly needs no daemon socket kept open.
        serialoscRuntime.disconnect();
    }
    // No device info means neither runtime connected; the state is then published as disconnected.
    if (!info)
    {
        shutDownActiveTransport();
        updateConnectionState(std::nullopt, Transport::none);
        return false;
    }

    cols = info->cols;
    rows = info->rows;
    // Sizes are set before the key handler is installed, so keys from the new device pass the
    // bounds check in dispatchKeyFromRuntime.
    resetTileStateForDevice(cols, rows);
    resetRenderStateForDevice(cols, rows);

    const auto keyHandler = [this](std::uint32_t x, std::uint32_t y, bool pressed) {
        dispatchKeyFromRuntime(x, y, pressed);
    };
    if (activeTransport == Transport::serialosc)
    {
        serialoscRuntime.clear();
        serialoscRuntime.setKeyHandler(keyHandler);
    }
    else
    {
        directRuntime.clear();
        directRuntime.setKeyHandler(keyHandler);
    }

    updateConnectionState(info, activeTransport);
    std::string line = std::string("[monome] using ") + transportName(activeTransport);
    if (serialoscFailed && activeTransport == Transport::libmonome)
        line += " (serialosc unavailable)";
    writeGridLog(line + " " + info->path + " (" + std::to_string(cols) + "x" + std::to_string(rows) + ")");
    return true;
}

void JuceMonomeHost::waitBeforeNextAttempt()
{
    // Try again after a while, or at once when serialosc announces a device.
    const auto nextAttempt = Clock::now() + std::chrono::milliseconds(kReconnectIntervalMs);
    while (!stopRequested)
    {
        // A wait that returns false while time is left loops again, so the call ends only at the
        // deadline, on an announcement, or on stop.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextAttempt - Clock::now()).count();
        if (left <= 0 || serialoscRuntime.waitForDeviceAnnouncement(static_cast<int>(left)))
            return;
    }
}

// Returns true only on at least the third consecutive failure once 250 ms have passed since the
// first. For example, failures at 0, 5 and 10 ms all return false, and with the 2 ms backoff,
// failures keep coming until one lands past 250 ms and returns true.
bool JuceMonomeHost::recordPollFailure(FailureTracker& failures, const char* stage)
{
    const auto now = Clock::now();
    if (failures.count == 0)
        failures.firstFailure = now;
    const int before = failures.count++;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - failures.firstFailure);
    if (before < kFailuresBeforeGrace || elapsed < kPollFailureGrace)
        return false;
    writeGridLog(std::string("[monome] poll failures exceeded grace window; disconnecting (stage=") + stage +
                 " count=" + std::to_string(failures.count) + " elapsed_ms=" + std::to_string(elapsed.count()) + ")");
    return true;
}

void JuceMonomeHost::disconnectActive()
{
    // Key-ups go out before the sizes are zeroed. With cols and rows at 0, dispatchKeyFromRuntime
    // then drops any key that still arrives.
    releaseAllHeldNonCornerKeys();
    shutDownActiveTransport();
    heldKeys.clear();
    cols = rows = 0;
    clearRenderState();
    updateConnectionState(std::nullopt, Transport::none);
    writeGridLog("[monome] disconnected");
}

void JuceMonomeHost::shutDownActiveTransport()
{
    if (activeTransport == Transport::serialosc)
    {
        // LEDs are cleared before the connection is closed, so the grid is left dark.
        serialoscRuntime.clear();
        serialoscRuntime.disconnect();
    }
    else if (activeTransport == Transport::libmonome)
    {
        directRuntime.clear();
        directRuntime.disconnect();
    }
    activeTransport = Transport::none;
}

bool JuceMonomeHost::activePoll(int timeoutMs)
{
    // Any transport other than serialosc selects the direct runtime, including none, and
    // currentKeyArrival and activeIsConnected below pick the same way.
    return activeTransport == Transport::serialosc ? serialoscRuntime.poll(timeoutMs) : directRuntime.poll(timeoutMs);
}

tolv::monome::KeyArrival JuceMonomeHost::currentKeyArrival() const
{
    return activeTransport == Transport::serialosc ? serialoscRuntime.currentKeyArrival()
                                                   : directRuntime.currentKeyArrival();
}

bool JuceMonomeHost::activeIsConnected()
{
    return activeTransport == Transport::serialosc ? serialoscRuntime.isConnected() : directRuntime.isConnected();
}

void JuceMonomeHost::updateConnectionState(const std::optional<GridDeviceInfo>& info, Transport transport)
{
    // The full state is built outside the lock and swapped in under it, then the packed word is
    // published.
    ConnectionState state;
    state.ownsRuntime = true;
    state.transport = transport;
    if (info)
    {
        state.connected = true;
        state.path = info->path;
        state.serial = info->serial;
        state.name = info->name;
        state.protocol = info->protocol;
        state.rows = info->rows;
        state.cols = info->cols;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        connectionState = state;
    }
    publishRtConnectionState(true, state.connected, transport, state.cols, state.rows);
}

void JuceMonomeHost::publishRtConnectionState(bool ownsRuntime, bool connected, Transport transport,
                                              std::int32_t deviceCols, std::int32_t deviceRows)
{
    rtState = packRtConnectionState({ownsRuntime, connected, transport, deviceRows, deviceCols});
}

void JuceMonomeHost::dispatchKeyFromRuntime(std::uint32_t x, std::uint32_t y, bool pressed)
{
    // Keys outside the current grid are dropped, and every key is dropped while cols or rows is 0.
    if (x >= static_cast<std::uint32_t>(std::max(cols, 0)) || y >= static_cast<std::uint32_t>(std::max(rows, 0)))
        return;
    // The key goes on its way first; the pulse and the held set only matter to the next frame.
    if (keyCallback)
        keyCallback(x, y, pressed);
    if (pressed)
    {
        // Bounded, so that a burst of keys cannot make a frame slow; the oldest has faded most.
        if (pulses.size() >= kMaxPulses)
            pulses.erase(pulses.begin());
        pulses.push_back({static_cast<float>(x), static_cast<float>(y), 0.0f});
        heldKeys.insert(packKey(x, y));
    }
    else
        heldKeys.erase(packKey(x, y));
}

void JuceMonomeHost::releaseAllHeldNonCornerKeys()
{
    if (keyCallback)
        for (const auto key : heldKeys)
            keyCallback(static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key & 0xFFFFFFFFu), false);
    heldKeys.clear();
}

void JuceMonomeHost::updateRenderFrame(float elapsedSeconds)
{
    if (cols < 1 || rows < 1 || targetLevels.empty())
        return;

    for (auto& pulse : pulses)
        pulse.age += elapsedSeconds;
    pulses.erase(std::remove_if(pulses.begin(), pulses.end(),
                                [](const Pulse& pulse) { return pulse.age > kPulseLifeSeconds; }),
                 pulses.end());

    std::fill(pulseField.begin(), pulseField.end(), 0.0f);
    for (const auto& pulse : pulses)
    {
        // Worked example: at age 0.4 s the ring radius is 2 cells and the fade is 0.75, so the
        // squared fade is 0.5625. A cell 2 cells away gets 5 × 0.5625 ≈ 2.8, which rounds to level
        // 3. A cell 2.65 cells away is one ring width off and gets about 1.03, which rounds to
        // level 1. Overlapping rings add up.
        const float fade = std::max(0.0f, 1.0f - pulse.age / kPulseLifeSeconds);
        const float radius = pulse.age * kPulseSpeedCellsPerSecond;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
            {
                const float distance = std::hypot(static_cast<float>(c) - pulse.x, static_cast<float>(r) - pulse.y);
                const float ring = (distance - radius) / kPulseRingWidthCells;
                pulseField[static_cast<std::size_t>(c + r * cols)] += std::exp(-ring * ring) * kPulseGain * fade * fade;
            }
    }

    const auto cells = cellCount(cols, rows);
    if (renderCallback)
        renderCallback(cols, rows, baseLevels);
    else
        std::fill(baseLevels.begin(), baseLevels.end(), 0.0f);
    // Whatever size the callback leaves baseLevels at, a wrong size is reset to zeros so the loop
    // below never reads past it.
    if (baseLevels.size() != cells)
        baseLevels.assign(cells, 0.0f);

    for (std::size_t i = 0; i < cells; ++i)
    {
        const long pulseLevel = std::clamp(std::lround(std::min(6.0f, pulseField[i])), 0L, kMaxPulseLevel);
        // Base levels from 0 to 1 map onto 0 to 15, so 0.5 gives 7.5, which rounds to 8. Taking
        // the maximum means a pulse can only brighten a cell.
        const long baseLevel = std::clamp(std::lround(std::clamp(baseLevels[i], 0.0f, 1.0f) * 15.0f), 0L, kMaxLevel);
        targetLevels[i] = static_cast<std::uint32_t>(std::max(baseLevel, pulseLevel));
    }
}

void JuceMonomeHost::pushDirtyTilesToDevice()
{
    if (cols < 1 || rows < 1 || targetLevels.empty())
        return;
    // Tiles are walked in 8x8 steps, so a 16x8 grid gives two tiles. With 12 columns the second
    // tile is 4 wide and the rest of its 64-byte block is sent as zeros.
    std::uint8_t bytes[kQuadrant * kQuadrant];
    for (int yOffset = 0; yOffset < rows; yOffset += kQuadrant)
        for (int xOffset = 0; xOffset < cols; xOffset += kQuadrant)
        {
            const int width = std::min(kQuadrant, cols - xOffset);
            const int height = std::min(kQuadrant, rows - yOffset);
            bool dirty = false;
            // The scan stops at the first cell whose target differs from what was last sent.
            for (int k = 0; k < height && !dirty; ++k)
                for (int j = 0; j < width && !dirty; ++j)
                {
                    const auto cell = static_cast<std::size_t>(xOffset + j + (yOffset + k) * cols);
                    dirty = targetLevels[cell] != sentLevels[cell];
                }
            if (!dirty)
                continue;

            std::fill(std::begin(bytes), std::end(bytes), 0);
            for (int k = 0; k < height; ++k)
                for (int j = 0; j < width; ++j)
                    bytes[k * kQuadrant + j] =
                        static_cast<std::uint8_t>(targetLevels[static_cast<std::size_t>(xOffset + j + (yOffset + k) * cols)]);

            const bool sent = activeTransport == Transport::serialosc
                                  ? serialoscRuntime.ledLevelMap8x8(xOffset, yOffset, bytes)
                                  : directRuntime.ledLevelMap8x8(xOffset, yOffset, bytes);
            if (!sent)
                continue; // still dirty: sent again next frame
            // Only a tile the runtime accepted is recorded as sent.
            for (int k = 0; k < height; ++k)
                for (int j = 0; j < width; ++j)
                {
                    const auto cell = static_cast<std::size_t>(xOffset + j + (yOffset + k) * cols);
                    sentLevels[cell] = targetLevels[cell];
                }
        }
}

void JuceMonomeHost::clearTileState()
{
    // No key-ups are sent here; stop calls this after the worker has already released held keys.
    heldKeys.clear();
    cols = rows = 0;
}

void JuceMonomeHost::clearRenderState()
{
    pulses.clear();
    sentLevels.clear();
    targetLevels.clear();
    pulseField.clear();
    baseLevels.clear();
}

void JuceMonomeHost::resetTileStateForDevice(std::int32_t, std::int32_t)
{
    heldKeys.clear();
}

void JuceMonomeHost::resetRenderStateForDevice(std::int32_t deviceCols, std::int32_t deviceRows)
{
    const auto cells = cellCount(deviceCols, deviceRows);
    pulses.clear();
    // Filling sentLevels with kUnsentLevel marks every tile dirty, so the whole grid is sent on
    // the first frame after a connect.
    sentLevels.assign(cells, kUnsentLevel);
    targetLevels.assign(cells, 0);
    pulseField.assign(cells, 0.0f);
    baseLevels.assign(cells, 0.0f);
}
