#pragma once

// Threading rule, followed by every engine operation and every caller:
//
// - processBlock and processBlockInterleaved run on the audio thread.
// - While blocks may run, another thread changes the engine only through the
//   command ring: enqueueScheduledCommand and the four transport schedule
//   operations (one producer thread at a time). The audio thread runs them at
//   the start of the block that holds their sample. Every other change is
//   queued by the caller as an intent that the audio thread applies, through
//   the setters and commandLoop, at the start of its next block.
// - While blocks may run, another thread reads only what the audio thread
//   publishes once per block: each loop's saved position (the registry's
//   AtomicPositionSnapshot) and its wrap counter. One reader drains the events
//   with popEvents.
// - Everything else (initialize, createLoop, destroyLoop, loading audio, the
//   setters, routing and loop-editing schedules, the queries) runs on the
//   audio thread between blocks, or on another thread only while the caller
//   guarantees that no block runs: the processor brackets structural changes
//   with suspendProcessing.
//
// The engine takes no lock, and nothing inside a block allocates or throws.

#include "dsp/FxBus.h"
#include "engine/facade/EventRecord.h"
#include "engine/core/LinearSmoother.h"
#include "engine/facade/LoopEditing.h"
#include "engine/files/LoopLoad.h"
#include "engine/core/PlayheadSnapshot.h"
#include "engine/voice/RecordingStateMachine.h"
#include "engine/facade/RoutingMatrix.h"
#include "engine/facade/VoiceRegistry.h"
#include "engine/facade/ScheduledCommand.h"
#include "engine/core/SeqLockedValue.h"
#include "engine/core/Status.h"
#include "engine/voice/Voice.h"
#include "engine/core/VoiceHandle.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace tolv
{

class Scheduler;

// The one object through which the rest of the system drives the looper: a
// fixed number of voice slots named by generation-checked handles, the
// command and event queues, the routing matrix, the loop-editing record and
// the effects bus. Every operation first checks that the engine is
// initialised (InvalidState), then that a named loop is live
// (InvalidVoiceId).
class Engine
{
public:
    struct Configuration
    {
        double sampleRate = 48000.0;
        std::uint32_t maxVoices = 16;
        std::uint32_t maxBlockSize = 1024;
    };

    struct VoiceConfiguration
    {
        double* bufferLeft = nullptr;
        double* bufferRight = nullptr;
        std::uint32_t bufferFrames = 0;
        std::uint32_t loopStartFrame = 0;
        // Exclusive.
        std::uint32_t loopEndFrame = 0;
        double crossfadeTimeSeconds = 0.0;
    };

    // The buffers belong to the caller and must stay valid and unmoved until
    // the loop is destroyed.
    struct LoopConfiguration
    {
        double* bufferLeft = nullptr;
        double* bufferRight = nullptr;
        std::uint32_t bufferFrames = 0;
        double loopLengthSeconds = 0.0;
        double crossfadeTimeSeconds = 0.0;
        double mainInputGainLeft = 0.0;
        double mainInputGainRight = 0.0;
        double inputWriteGain = 1.0;
        double bufferKeepGain = 1.0;
        double loopStartSeconds = 0.0;
        Voice::NotePlaybackParams notePlayback;
        // 1 to 3 select a tape-stop mode; anything else means none.
        std::uint32_t tapeStopMode = 0;
        // 0 bypasses the keep filter.
        double bufferKeepFilterCutoffHz = 0.0;
    };

    // Only present items are applied, in the order of the fields.
    struct LoopParamsDelta
    {
        double mainInputGainLeft = 0.0;
        bool hasMainInputGainLeft = false;
        double mainInputGainRight = 0.0;
        bool hasMainInputGainRight = false;
        double inputWriteGain = 0.0;
        bool hasInputWriteGain = false;
        double bufferKeepGain = 0.0;
        bool hasBufferKeepGain = false;
        double bufferKeepFilterCutoffHz = 0.0;
        bool hasBufferKeepFilterCutoffHz = false;
        double pan = 0.0;
        double panSlewSeconds = 0.0;
        bool hasPan = false;
        double volumeDb = 0.0;
        double volumeSlewSeconds = 0.0;
        bool hasVolume = false;
        Voice::NotePlaybackParams notePlayback;
        bool hasNotePlayback = false;
        std::uint8_t tapeStopMode = 0;
        bool hasTapeStopMode = false;
    };

    enum class LoopCommand : std::uint8_t
    {
        PressPlay = 0,
        PressRecord = 1,
        Play = 2,
        Stop = 3,
        Record = 4,
        StopRecording = 5,
    };

    struct DeinterleavedProcessContext
    {
        const double* inputLeft = nullptr;
        const double* inputRight = nullptr;
        double* outputLeft = nullptr;
        double* outputRight = nullptr;
        std::uint32_t numFrames = 0;
    };

    struct InterleavedProcessContext
    {
        // 2 × numFrames, left and right alternating.
        const double* input = nullptr;
        double* output = nullptr;
        std::uint32_t numFrames = 0;
    };

    using GainPair = RoutingMatrix::GainPair;
    using SendBusGains = FxBus::SendBusGains;

    static constexpr double kMaxGlobalDb = 24.0;

    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // ---- lifecycle and loops (structural: no block may run) ----
    // A second call discards every loop and every pending command.
    Status initialize(const Configuration& configuration);
    Status requireInitialized() const;
    std::uint64_t timelineSample() const { return timeline; }

    Result<VoiceHandle> createLoop(const LoopConfiguration& configuration);
    Result<VoiceHandle> createVoice(const VoiceConfiguration& configuration);
    Status initLoop(VoiceHandle handle, double startSeconds, double lengthSeconds);
    Status destroyLoop(VoiceHandle handle);
    Status destroyVoice(VoiceHandle handle);
    // Makes sure that the next slot freed can take a new loop with no memory
    // at all: for a loop replaced in place while every voice is in use.
    Status reserveFreshVoice();
    Status clearLoopAudio(VoiceHandle handle);
    // Stops at the first failing item; the items before it stay applied.
    Status updateLoop(VoiceHandle handle, const LoopParamsDelta& delta);
    Status resolveVoiceId(VoiceHandle handle, VoiceId& id) const;
    bool isValidVoiceId(VoiceId id) const;
    Result<std::uint32_t> activeVoiceCount() const;

    // ---- transport ----
    Status commandLoop(VoiceHandle handle, LoopCommand command);
    Status pressPlay(VoiceHandle handle);
    Status pressRecord(VoiceHandle handle);
    // Disabling also stores the display position as the saved position.
    Status setPlaybackEnabled(VoiceHandle handle, bool enabled);
    Status setRecordEnabled(VoiceHandle handle, bool enabled);
    Status setLoopEnabled(VoiceHandle handle, bool enabled);
    Status setRecordMode(VoiceHandle handle, RecordMode mode);
    Status setRecordOnceSpanFrames(VoiceHandle handle, std::uint64_t frames);
    // Starts (or retriggers) and releases the loop's note heads; a note of
    // 128 or more is InvalidArgument. The velocity is not used.
    Status noteOn(VoiceHandle handle, std::uint8_t note, std::uint8_t velocity);
    Status noteOff(VoiceHandle handle, std::uint8_t note);

    // ---- scheduled commands: act at an absolute timeline sample ----
    Status scheduleSetPlaybackEnabled(VoiceHandle handle, bool enabled, std::uint64_t sampleTime);
    Status scheduleSetRecordEnabled(VoiceHandle handle, bool enabled, std::uint64_t sampleTime);
    Status scheduleCutToPositionAndRate(VoiceHandle handle, std::uint64_t sampleTime, double positionSeconds,
                                        double rate);
    Status scheduleSetLoopBoundaries(VoiceHandle handle, std::uint64_t sampleTime, double startSeconds,
                                     double endSeconds);
    Status enqueueScheduledCommand(const ScheduledCommand& command);

    // ---- deferred loop edits (loop-editing jobs) ----
    Status scheduleExtendLoop(VoiceHandle handle, std::uint64_t sampleTime, std::uint32_t frames,
                              LoopEditing::InsufficientSourcePolicy policy);
    Status scheduleCopyLoop(VoiceHandle source, VoiceHandle target, std::uint64_t sampleTime);
    // Off the audio thread, under the exclusion.
    LoopEditing::JobResult processNextPendingLoopEditingJob();
    Result<std::size_t> pendingLoopEditingJobCount() const;

    // ---- routing ----
    Status setMainInputGain(VoiceHandle handle, double gainLeft, double gainRight);
    Result<GainPair> getMainInputGain(VoiceHandle handle) const;
    Status setLoopRouteGain(VoiceHandle destination, VoiceHandle source, double gainLeft, double gainRight);
    // setLoopRouteGain for several sources into one loop, each gain on both
    // sides, the destination checked once. Each route stands on its own: one
    // that is refused keeps its gain, and the first refusal is returned.
    Status setLoopRouteGains(VoiceHandle destination, const VoiceHandle* sources, const double* gains,
                             std::size_t count);
    // The same matrix entry with the two loops named the other way round.
    Status setLoopInputGain(VoiceHandle source, VoiceHandle destination, double gainLeft, double gainRight);
    Result<GainPair> getLoopRouteGain(VoiceHandle destination, VoiceHandle source) const;
    Result<GainPair> getLoopInputGain(VoiceHandle source, VoiceHandle destination) const;
    Status clearInputRouting();
    // The loop's main input pair and every route into it.
    Status clearInputRouting(VoiceHandle handle);
    Status scheduleMainInputGainChange(VoiceHandle handle, std::uint64_t sampleTime, double gainLeft,
                                       double gainRight);
    Status scheduleLoopRouteGainChange(VoiceHandle destination, VoiceHandle source, std::uint64_t sampleTime,
                                       double gainLeft, double gainRight);

    // ---- per-loop parameters: a NaN value is InvalidArgument, others are clamped ----
    Status setInputWriteGain(VoiceHandle handle, double gain);
    Status setBufferKeepGain(VoiceHandle handle, double gain);
    Status setBufferKeepFilterCutoffHz(VoiceHandle handle, double hz);
    Status setPlaybackRate(VoiceHandle handle, double rate);
    Status setPlaybackRateSlewTime(VoiceHandle handle, double seconds);
    Status setBufferKeepGainSlewTime(VoiceHandle handle, double seconds);
    Status setInputWriteGainSlewTime(VoiceHandle handle, double seconds);
    Status setCrossfadeTimeSeconds(VoiceHandle handle, double seconds);
    Status setPostRollDurationSeconds(VoiceHandle handle, double seconds);
    Status setTapeStopMode(VoiceHandle handle, Voice::TapeStopMode mode);
    Status setNotePlaybackParams(VoiceHandle handle, const Voice::NotePlaybackParams& params);

    Status setPostOutputGain(VoiceHandle handle, double gain);
    Status setPostGain(VoiceHandle handle, double gain);
    Status setPostOutputGainSlewTime(VoiceHandle handle, double seconds);
    Status setPostPanPosition(VoiceHandle handle, double pan);
    Status setPostPanSlewTime(VoiceHandle handle, double seconds);
    // The slew first, then the target.
    Status setPan(VoiceHandle handle, double position, double slewSeconds);
    Status setVolume(VoiceHandle handle, double db, double slewSeconds);

    Status setPostHighpassCutoffHz(VoiceHandle handle, double hz);
    Status setPostHighpassQ(VoiceHandle handle, double q);
    Status setPostLowpassCutoffHz(VoiceHandle handle, double hz);
    Status setPostLowpassQ(VoiceHandle handle, double q);
    Result<double> getPostHighpassCutoffHz(VoiceHandle handle) const;
    Result<double> getPostHighpassQ(VoiceHandle handle) const;
    Result<double> getPostLowpassCutoffHz(VoiceHandle handle) const;
    Result<double> getPostLowpassQ(VoiceHandle handle) const;
    Status setFilterControlSlewTime(VoiceHandle handle, double seconds);

    // The loop's send slews, then the effects bus ramp time that every loop shares.
    Status setSendSlewTime(VoiceHandle handle, double seconds);
    Status setSendBus1(VoiceHandle handle, double gain);
    Status setSendReverb(VoiceHandle handle, double gain);
    Status setSendBus2(VoiceHandle handle, double gain);
    Status setSendBus3(VoiceHandle handle, double gain);
    // bus 1 to 3; another bus is InvalidArgument.
    Status setSendBusInternal(VoiceHandle handle, double gain, int bus);
    Result<double> getSendBus1(VoiceHandle handle) const;
    Result<double> getSendBus2(VoiceHandle handle) const;
    Result<double> getSendBus3(VoiceHandle handle) const;
    Result<SendBusGains> getSendBusInternal(VoiceHandle handle) const;

    Status setTapeBias(VoiceHandle handle, double bias);
    Status setTapePregain(VoiceHandle handle, double gain);
    Status setTapeBassFrequency(VoiceHandle handle, double hz);
    Status setTapeBassBoost(VoiceHandle handle, double db);
    Status setTapeBassQ(VoiceHandle handle, double q);
    Result<double> getTapeBias(VoiceHandle handle) const;
    Result<double> getTapePregain(VoiceHandle handle) const;
    Result<double> getTapeBassFrequency(VoiceHandle handle) const;
    Result<double> getTapeBassBoost(VoiceHandle handle) const;
    Result<double> getTapeBassQ(VoiceHandle handle) const;

    // ---- global gains: NaN is InvalidArgument, above +24 dB is capped ----
    Status setInputDb(double db);
    Status setDryDb(double db);
    Status setWetDb(double db);
    // A negative or NaN time is InvalidArgument.
    Status setInputDbLagTime(double seconds);
    Status setDryDbLagTime(double seconds);
    Status setWetDbLagTime(double seconds);
    Result<double> getInputDb() const;
    Result<double> getDryDb() const;
    Result<double> getWetDb() const;
    // Negative infinity gives exactly 0.
    static double dbToAmplitude(double db);

    // ---- reverb, forwarded to the effects bus ----
    Status setReverbPredelayMs(double ms);
    Status setReverbInputAmountPercent(double percent);
    Status setReverbInputLowpassCutoffHz(double hz);
    Status setReverbInputHighpassCutoffHz(double hz);
    Status setReverbDampingHz(double hz);
    Status setReverbModulatorFrequencyHz(double hz);
    Status setReverbModulatorDepthMs(double ms);
    Status setReverbShimmerAmountPercent(double percent);
    Status setReverbPredelayLagTime(double seconds);
    Status setReverbInputAmountLagTime(double seconds);
    Status setReverbInputLowpassLagTime(double seconds);
    Status setReverbInputHighpassLagTime(double seconds);
    Status setReverbDampingLagTime(double seconds);
    Status setReverbModulatorFrequencyLagTime(double seconds);
    Status setReverbModulatorDepthLagTime(double seconds);
    Status setReverbShimmerAmountLagTime(double seconds);

    // Stored for the processor; the engine does nothing else with it.
    Status setRecordChainEnabled(bool enabled);
    Result<bool> getRecordChainEnabled() const;

    // ---- queries: any thread. They read what the audio thread published
    //      after the last block (or a structural change published), never
    //      the voice the audio thread is rendering. ----
    struct LoopBoundaries
    {
        Status status;
        double startSeconds = 0.0;
        double endSeconds = 0.0;
    };

    struct LoopSnapshot
    {
        StatusCode status = StatusCode::Ok;
        bool playbackEnabled = false;
        bool recordEnabled = false;
        double positionSeconds = 0.0;
        double loopLengthSeconds = 0.0;
        double bufferLengthSeconds = 0.0;
        double normalizedPosition = 0.0;
        double referenceStartSeconds = 0.0;
        double referenceEndSeconds = 0.0;
        double normalizedRecordedPosition = 0.0;
        double basePlaybackRate = 1.0;
        double activePlaybackRate = 1.0;
        double panCurrent = 0.0;
        double panTarget = 0.0;
        double volumeDbCurrent = 0.0;
        double volumeDbTarget = 0.0;
    };

    struct LoopPlayheads
    {
        Status status;
        // The active transport head, the inactive one, then note heads.
        std::vector<PlayheadSnapshot> heads;
    };

    LoopSnapshot getLoopSnapshot(VoiceHandle handle) const;
    // The recorded reference span (the window when nothing was recorded) and
    // the window's length, as the snapshot gives them: a narrow read for every block.
    struct LoopSpans
    {
        Status status;
        double referenceStartSeconds = 0.0;
        double referenceEndSeconds = 0.0;
        double loopLengthSeconds = 0.0;
        // getSpansStamp(handle) as it was just before the spans were read.
        std::uint64_t stamp = 0;
    };
    LoopSpans getLoopSpans(VoiceHandle handle) const;
    // Grows whenever the loop's spans change or the engine is initialised
    // again: while it stays, the loop's spans do. One atomic load and no
    // handle check (0 for a slot the engine does not have): a stamp only
    // stands for the spans, and a dead handle's span read fails anyway.
    std::uint64_t getSpansStamp(VoiceHandle handle) const
    {
        return handle.id < loopSpansStamps.size() ? loopSpansStamps[handle.id].load(std::memory_order_acquire)
                                                  : 0;
    }
    // Allocates: message thread only.
    LoopPlayheads getLoopPlayheads(VoiceHandle handle) const;
    Result<double> getPosition(VoiceHandle handle) const;
    Result<double> getSavedPosition(VoiceHandle handle) const;
    Result<double> getActivePosition(VoiceHandle handle) const;
    Result<double> getLoopLength(VoiceHandle handle) const;
    LoopBoundaries getLoopBoundaries(VoiceHandle handle) const;
    // Failure value (0, 1).
    LoopBoundaries getLoopBoundariesNormalizedToRecordedSpan(VoiceHandle handle) const;
    Result<std::uint64_t> getLoopWrapCount(VoiceHandle handle) const;
    // The two requests as the voice holds them now: like the setters, between
    // blocks or under the exclusion (the snapshot carries them for other threads).
    Result<bool> getPlaybackEnabled(VoiceHandle handle) const;
    Result<bool> getPlaybackMode(VoiceHandle handle) const { return getPlaybackEnabled(handle); }
    Result<bool> getRecordEnabled(VoiceHandle handle) const;
    Result<bool> getRecordingMode(VoiceHandle handle) const { return getRecordEnabled(handle); }
    Status setPhaseQuantizationInterval(VoiceHandle handle, double seconds);
    Status setPhaseOffsetSeconds(VoiceHandle handle, double seconds);
    Result<double> getQuantizedPhase(VoiceHandle handle) const;

    // ---- cuts and region changes: like the setters (audio thread between
    //      blocks, or under the exclusion). Region changes are scheduled and
    //      apply at the start of the next block. ----
    // A position that is not finite is refused before anything moves.
    Status cutToPositionSeconds(VoiceHandle handle, double seconds);
    Status cutToNormalizedPosition(VoiceHandle handle, double fraction);
    Status cutToNormalizedRecordedPosition(VoiceHandle handle, double fraction);
    Status setLoopBoundaries(VoiceHandle handle, double startSeconds, double endSeconds);
    Status setLoopLength(VoiceHandle handle, double seconds);
    Status setLoopStartKeepingLength(VoiceHandle handle, double seconds);
    Status setLoopBoundariesFromNormalizedRecordedStartStop(VoiceHandle handle, double startFraction,
                                                           double endFraction);

    // ---- export and loading: structural, message thread (they allocate and
    //      write files) ----
    using LoopAudioData = tolv::LoopAudioData;
    using LoopDumpData = tolv::LoopDumpData;

    Status exportLoopSnapshot(VoiceHandle handle, const std::string& wavPath, const std::string& jsonPath) const;
    // The whole buffer, region and recorded span, as an export would write them.
    Result<LoopEditing::ExportSnapshot> captureLoopExport(VoiceHandle handle) const;
    static Status writeStereoPcmWav(const std::string& path, const std::vector<double>& left,
                                    const std::vector<double>& right, double sampleRateHz);
    static Status writeLoopExportMetadataJson(const std::string& path, const LoopEditing::ExportSnapshot& snapshot,
                                              double sampleRateHz, double sourceSampleRateHz);
    Status loadLoopAudio(VoiceHandle handle, const LoopAudioData& audio);
    Status loadLoopDump(VoiceHandle handle, const LoopDumpData& dump);
    // Counts every non-silent frame of the buffer as recorded material (the
    // reference span stays): for audio loaded without its recorded span,
    // whose pre- and post-roll a wider window must keep rather than clear.
    Status widenRecordedSpanOverMaterial(VoiceHandle handle);
    // Every later write to the loop's buffer, by any path, marks its pages in
    // journal (null stops it). The journal must outlive its use; a destroyed
    // or re-created loop forgets it.
    Status setLoopWriteJournal(VoiceHandle handle, BufferWriteJournal* journal);

    // ---- a loop's settings as a whole, e.g. to carry it into a
    //      re-initialised engine (structural) ----
    struct LoopSettings
    {
        bool playbackEnabled = false;
        double playbackRate = 1.0;
        GainPair mainInput;
        double inputWriteGain = 1.0;
        double bufferKeepGain = 1.0;
        double bufferKeepFilterCutoffHz = 0.0;
        double crossfadeTimeSeconds = 0.0;
        double postRollDurationSeconds = 0.0;
        Voice::TapeStopMode tapeStopMode = Voice::TapeStopMode::None;
        Voice::NotePlaybackParams notePlayback;
        double pan = 0.0;
        double postGain = 1.0;
        double highpassCutoffHz = 0.0;
        double highpassQ = 0.0;
        double lowpassCutoffHz = 0.0;
        double lowpassQ = 0.0;
        SendBusGains sends;
        double tapeBias = 0.0;
        double tapePregain = 1.0;
        double tapeBassFrequency = 110.0;
        double tapeBassBoost = 0.0;
        double tapeBassQ = 0.7071067811865476;
    };
    Result<LoopSettings> getLoopSettings(VoiceHandle handle) const;
    // Applies every setting and returns the first failure, if any.
    Status applyLoopSettings(VoiceHandle handle, const LoopSettings& settings);

    // ---- rendering and events (audio thread) ----
    // A command that fails at dispatch stops the block before anything is
    // rendered: the outputs stay untouched and the timeline stays.
    Status processBlock(const DeinterleavedProcessContext& context);
    Status processBlockInterleaved(const InterleavedProcessContext& context);
    Result<std::size_t> popEvents(EventRecord* out, std::size_t capacity);

private:
    enum class GlobalGain
    {
        Input,
        Dry,
        Wet,
        Count
    };

    struct GlobalGainState
    {
        double db = 0.0;
        LinearSmoother smoother{1.0};
    };

    // The two checks; on success the slot's voice.
    Status checkHandle(VoiceHandle handle) const;
    // Runs apply(voice) after the two checks.
    template <typename Apply> Status withVoice(VoiceHandle handle, Apply&& apply);
    // The same, after refusing every NaN among the values.
    template <typename Apply>
    Status withVoiceValues(VoiceHandle handle, std::initializer_list<double> values, Apply&& apply);
    template <typename Read> Result<double> readVoice(VoiceHandle handle, Read&& read) const;
    // A voice setter after the checks, given the clamped value.
    Status setVoiceValue(VoiceHandle handle, double value, void (Voice::*setter)(double),
                         double (*clamp)(double));
    Status setVoiceSlew(VoiceHandle handle, double seconds, void (Voice::*setter)(double));
    Status setTapeStageValue(VoiceHandle handle, double value, void (StereoTapeStage::*setter)(double));
    Result<double> getTapeStageValue(VoiceHandle handle, double (StereoTapeStage::*getter)() const) const;
    Status checkRoute(VoiceHandle destination, VoiceHandle source) const;

    // Frames for a time that is finite, not negative and fits in 32 bits.
    bool secondsToFrames(double seconds, long long& frames) const;
    void applyTapeStopMode(Voice& voice, std::uint32_t mode);
    // setPan and setVolume on a voice whose handle was checked.
    Status setPanOfVoice(Voice& voice, double position, double slewSeconds);
    Status setVolumeOfVoice(Voice& voice, double db, double slewSeconds);
    void storeSavedPosition(VoiceId id, std::uint64_t sample);
    void setVoicePlayback(VoiceId id, bool enabled);
    void pressPlayVoice(VoiceId id);
    void pressRecordVoice(VoiceId id);
    Status scheduleCommand(const ScheduledCommand& command);
    Status scheduleEnable(VoiceHandle handle, ScheduledCommandType type, bool enabled,
                          std::uint64_t sampleTime);
    // Drops what a destroyed loop left queued, so that nothing of it reaches
    // a new loop in the same slot.
    void discardPendingWorkFor(VoiceId id);

    static void executeScheduledCommand(const ScheduledCommand& command, std::uint32_t frameOffset,
                                        void* user);
    Status dispatchScheduledCommand(const ScheduledCommand& command, std::uint32_t frameOffset);
    Status applyLoopBoundaries(const ScheduledCommand& command, std::uint32_t frameOffset);
    // The frames of a region in seconds, checked against the voice's buffer.
    Status boundaryFrames(VoiceId id, double startSeconds, double endSeconds, std::uint32_t& start,
                          std::uint32_t& end) const;
    void setCommandDispatchStatus(Status status);

    GlobalGainState& globalGain(GlobalGain which) { return globalGains[static_cast<std::size_t>(which)]; }
    const GlobalGainState& globalGain(GlobalGain which) const
    {
        return globalGains[static_cast<std::size_t>(which)];
    }
    Status setGlobalDbInternal(GlobalGain which, double db);
    Status setGlobalLagTimeInternal(GlobalGain which, double seconds);
    Result<double> getGlobalDb(GlobalGain which) const;
    Status forwardToFxBus(Status (FxBus::*setter)(double), double value);

    // What the queries read, published by the audio thread after every block.
    struct PublishedLoopState
    {
        bool playbackEnabled = false;
        bool recordEnabled = false;
        std::uint32_t bufferFrames = 0;
        FrameSpan region;
        FrameSpan reference;
        double basePlaybackRate = 1.0;
        double activePlaybackRate = 1.0;
        double activePositionSeconds = 0.0;
        double panCurrent = 0.0;
        double panTarget = 0.0;
        double outputGainCurrent = 1.0;
        double outputGainTarget = 1.0;
        double phaseQuantizationIntervalSeconds = 0.0;
        double phaseOffsetSeconds = 0.0;
        PlayheadSnapshot transportHeads[2];
    };
    // The region and reference span, published apart as well: the control
    // step reads them for every loop each block, and the whole state is large.
    struct PublishedLoopSpans
    {
        FrameSpan region;
        FrameSpan reference;
    };
    Status readPublishedSpans(VoiceHandle handle, PublishedLoopSpans& spans) const;
    // A loop's sounding note heads, published apart from the rest (and only
    // while it has some or has just lost its last one): they are large.
    struct PublishedNoteHeads
    {
        std::uint32_t count = 0;
        PlayheadSnapshot heads[NoteHeadBank::kNoteCount];
    };
    void publishLoopState(VoiceId id);
    // A value no loop has had, so a stamp never comes back.
    std::uint64_t nextSpansStamp()
    {
        const std::uint64_t next = spansStamp.load(std::memory_order_relaxed) + 1;
        spansStamp.store(next, std::memory_order_relaxed);
        return next;
    }
    void publishNoteHeads(VoiceId id);
    // The published state of a live loop; the status of the two checks.
    Status readPublished(VoiceHandle handle, PublishedLoopState& state) const;
    // Gives a slot a fresh voice. A fresh voice takes memory, so one is kept
    // spare: the slot takes it without allocating and the next spare is made
    // when memory allows. With no spare and memory refused, the slot keeps its
    // old, inactive voice and is marked for a reset before its next loop:
    // freeing a loop never fails.
    bool resetVoiceSlot(VoiceId id);
    bool makeSpareVoice();
    // The audio with the loop's region (frames of the audio) and its saved position at the region's start.
    Status loadVoiceAudio(VoiceHandle handle, const LoopAudioData& audio, FrameSpan loop);

    // Block steps. The first checks; a 0-frame block passes them with nothing to do.
    Status checkBlock(std::uint32_t numFrames, bool pointersSet) const;
    void computeGainedInputAndMixGains(const DeinterleavedProcessContext& context);
    // The loops the routing computes: every active one but those skipped in
    // this block whose previous output was silence.
    std::uint32_t collectRoutedVoiceIds();
    Status renderVoices(std::uint32_t numFrames, double* outputLeft, double* outputRight);
    void zeroVoiceOutput(VoiceId id, std::uint32_t from, std::uint32_t to);
    void applyDryAndWet(const DeinterleavedProcessContext& context);

    bool initialized = false;
    Configuration config;
    std::uint64_t timeline = 0;

    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<FxBus> fxBus;
    std::unique_ptr<VoiceRegistry> registry;
    std::unique_ptr<RoutingMatrix> routing;
    std::unique_ptr<LoopEditing> loopEditing;
    std::vector<Voice> voices;
    std::vector<std::uint8_t> voiceActive;
    std::vector<std::uint8_t> voiceAwaitingReset;
    Voice spareVoice;
    bool spareVoiceReady = true;

    GlobalGainState globalGains[static_cast<std::size_t>(GlobalGain::Count)];
    // Stored for the position queries.
    std::vector<double> phaseQuantizationIntervalSeconds;
    std::vector<double> phaseOffsetSeconds;
    bool recordChainEnabled = false;
    Status commandDispatchStatus;

    // Block scratch, sized at initialisation.
    std::vector<double> interleavedInputLeft;
    std::vector<double> interleavedInputRight;
    std::vector<double> interleavedOutputLeft;
    std::vector<double> interleavedOutputRight;
    std::vector<double> gainedInputLeft;
    std::vector<double> gainedInputRight;
    std::vector<double> dryGains;
    std::vector<double> wetGains;
    // No gain ramped in this block: dryGains and wetGains were not filled.
    bool mixGainsSettled = false;
    // maxVoices slices of maxBlockSize frames each.
    std::vector<double> voiceOutputLeft;
    std::vector<double> voiceOutputRight;
    std::vector<double> routedInputLeft;
    std::vector<double> routedInputRight;
    std::vector<double*> voiceOutputLeftSlices;
    std::vector<double*> voiceOutputRightSlices;
    std::vector<double*> routedInputLeftSlices;
    std::vector<double*> routedInputRightSlices;
    std::vector<VoiceId> activeVoiceIds;
    std::unique_ptr<SeqLockedValue<PublishedLoopState>[]> publishedLoops;
    std::unique_ptr<SeqLockedValue<PublishedLoopSpans>[]> publishedSpans;
    // Written where the spans are (one writer at a time); never reset.
    std::atomic<std::uint64_t> spansStamp{0};
    std::vector<std::atomic<std::uint64_t>> loopSpansStamps;
    std::unique_ptr<SeqLockedValue<PublishedNoteHeads>[]> publishedNoteHeads;
    // How many note heads each loop last published; audio thread.
    std::vector<std::uint32_t> publishedNoteHeadCounts;
    // A silent, settled voice is skipped for the block. silentOutputFrames
    // counts the leading frames of its output slice known to be zero, so that
    // it can be left out of the routing when its previous block was silent.
    std::vector<std::uint8_t> skipVoice;
    std::vector<std::uint32_t> silentOutputFrames;
    std::uint32_t previousBlockFrames = 0;
};

template <typename Apply> Status Engine::withVoice(VoiceHandle handle, Apply&& apply)
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    if constexpr (std::is_void_v<decltype(apply(voices[handle.id]))>)
    {
        apply(voices[handle.id]);
        return {};
    }
    else
        return apply(voices[handle.id]);
}

template <typename Apply>
Status Engine::withVoiceValues(VoiceHandle handle, std::initializer_list<double> values, Apply&& apply)
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    for (double value : values)
        if (std::isnan(value))
            return makeStatus(StatusCode::InvalidArgument);
    apply(voices[handle.id]);
    return {};
}

template <typename Read> Result<double> Engine::readVoice(VoiceHandle handle, Read&& read) const
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return {checked, 0.0};
    return {checked, read(voices[handle.id])};
}

// Inline: every call on a loop starts with it, and host automation makes
// dozens of them a block.
inline Status Engine::checkHandle(VoiceHandle handle) const
{
    if (!initialized)
        return makeStatus(StatusCode::InvalidState);
    return registry->validateHandle(handle);
}

} // namespace tolv
