#pragma once

#include "RecordingCommandQueue.h"

#include "plugin/control/ControlRuntime.h"
#include "plugin/control/LoopKey.h"
#include "plugin/loops/LoopCollection.h"
#include "plugin/snapshots/UiSnapshotStore.h"

#include "engine/facade/Engine.h"

#include <atomic>
#include <cstdint>
#include <optional>

namespace tolv
{

namespace tolv_record_threshold
{
inline constexpr double kMinDb = kRecordThresholdMinDb;
inline constexpr double kMaxDb = kRecordThresholdMaxDb;
// Below this the linear threshold is 0: any sample crosses it.
inline constexpr double kSilentBelowDb = -100.0;
} // namespace tolv_record_threshold

enum class PendingRecordStartKind : std::uint8_t
{
    Manual = 0,
    RecordChain = 1,
};

struct PendingRecordStart
{
    VoiceHandle loop;
    PendingRecordStartKind kind = PendingRecordStartKind::Manual;
};

// Where a recording began, for auto truncation.
struct RecordingStartSession
{
    bool valid = false;
    double startPositionSeconds = 0.0;
    std::uint64_t wrapCount = 0;
    bool forward = false;
};

// Decides when loops record: at once, at the first input sample over the
// threshold, or as a chain that moves from loop to loop on each wrap; cuts a
// first take stopped early to what was played in, and follows the host
// transport for DAW-synced loops.
//
// Its state belongs to the audio thread (or to the message thread while
// processing is suspended). Other threads reach the toggle and the user stop
// only through post*, which the audio thread runs in its control step, so the
// pending starts and the chain are never changed under its feet. Nothing here
// allocates or waits.
class RecordingControl
{
public:
    RecordingControl(Engine& engine, LoopCollection& loops, UiSnapshotStore& snapshots,
                     control::ControlRuntime& control);

    void setEngineInitialised(bool initialised) { engineInitialised = initialised; }

    // ---- any thread ----
    // False when the queue is full; the command then never runs.
    bool postToggleRecording(VoiceHandle loop);
    bool postStopRecordingFromUser(VoiceHandle loop);
    // The effective settings: the published control state over the stored
    // snapshot, and a pending intent over both when its lock is free.
    bool getRecordChainEnabled() const;
    bool getAutoTruncationEnabled() const;
    double getRecordThresholdDb() const;
    bool isRecordThresholdEnabled() const;
    double recordThresholdLinear() const;
    // Read from the published copy of the loops' primed flags.
    bool isLoopRecordPrimed(VoiceHandle loop) const;

    // ---- audio thread (or suspended) ----
    // Runs the posted commands; with onlyTry it gives up when a poster holds the lock.
    void runPostedCommands(bool onlyTry);
    // Brings the chain in line with the global settings the control step applied.
    void followGlobalSettings();

    void setRecordChainEnabled(bool on);
    void setAutoTruncationEnabled(bool on);
    void setRecordThresholdDb(double db);

    bool toggleRecordingFromKeyboard(VoiceHandle loop);
    bool armOrStartManualRecording(VoiceHandle loop);
    bool startRecordChain(VoiceHandle loop);
    bool startRecordingForLoop(VoiceHandle loop);
    bool stopRecordingForLoop(VoiceHandle loop);
    bool stopRecordingForLoopFromUser(VoiceHandle loop);
    bool cancelPendingManualRecording(VoiceHandle loop);
    bool cancelPendingRecordChainStart(VoiceHandle loop);
    void cancelRecordChain();
    void clearPendingRecordStarts(PendingRecordStartKind kind);
    void clearAllLoopRecordPrimedStates();
    // After loops came or went.
    void refreshRecordChainLoopOrder();
    bool isActiveRecordChainLoop(VoiceHandle loop) const;
    // Every pending start, start record and primed flag gone, the chain ended.
    void reset();

    bool hasPendingRecordStarts() const;
    // The first frame whose left or right magnitude reaches the threshold
    // (0 when the threshold is off), or -1; -1 when nothing is pending.
    int findRecordStartFrame(const double* left, const double* right, int frames) const;
    void triggerPendingRecordStarts();
    void drainEngineEventsForRecordChain();
    // hostPlaying: the play head's playing flag, or none when the host gives no position.
    void syncLoopsToHostTransport(std::optional<bool> hostPlaying);

    std::uint64_t recordOnceSpanFramesForLoop(VoiceHandle loop) const;
    std::optional<VoiceHandle> recordChainLoop() const { return chainLoop; }
    bool recordChainActive() const { return chainActive; }

private:
    template <typename T> using LoopTable = control::KeyedLoopEntry<T>[control::kMaxLoops];

    // The stored value, overridden by the published control state, then by a pending intent.
    template <typename T>
    T effectiveSetting(T GlobalUiSnapshot::*stored,
                       std::optional<T> RuntimeGlobalSettings::*controlled) const;
    const PendingRecordStart* pendingStart(VoiceHandle loop) const;
    void removePendingStart(VoiceHandle loop);
    void storePendingStart(VoiceHandle loop, PendingRecordStartKind kind);
    void removeStartRecord(VoiceHandle loop);
    void storeStartRecord(VoiceHandle loop, const RecordingStartSession& session);
    const RecordingStartSession* startRecord(VoiceHandle loop) const;
    void setRecordPrimed(VoiceHandle loop, bool primed);
    void resetChainState();
    void captureStartRecord(VoiceHandle loop, bool recordOnce);
    void applyAutoTruncationForUserStop(VoiceHandle loop, const Engine::LoopSnapshot& snapshot,
                                        const Engine::LoopBoundaries& boundaries, std::uint64_t wrapCount);
    // The loop after the chain loop in loop-number order, if any.
    std::optional<VoiceHandle> loopAfter(VoiceHandle loop) const;
    // The audio thread's own settings: the control step has just drained
    // every intent into the global snapshot.
    const GlobalUiSnapshot& settings() const { return snapshots.globalSnapshot(); }
    bool thresholdEnabled() const;
    double sampleRate() const;

    Engine& engine;
    LoopCollection& loops;
    UiSnapshotStore& snapshots;
    control::ControlRuntime& control;
    bool engineInitialised = false;

    LoopTable<PendingRecordStart> pendingRecordStarts;
    LoopTable<RecordingStartSession> recordingStartSessions;
    bool chainActive = false;
    std::optional<VoiceHandle> chainLoop;
    bool lastChainEnabled = false;
    bool hostTransportKnown = false;
    bool hostTransportPlaying = false;
    // Per voice slot: the loop key with kPrimedBit when that loop is primed, else 0.
    static constexpr std::uint64_t kPrimedBit = std::uint64_t{1} << 63;
    std::atomic<std::uint64_t> publishedPrimed[control::kMaxLoops] = {};

    RecordingCommandQueue posted;
};

} // namespace tolv
