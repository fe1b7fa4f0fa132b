/*
 * Sets up the engine and manages the lifetime of its loop slots. initialize checks the
 * configuration, then builds the registry, routing, loop editing, per-slot arrays, block-sized
 * scratch buffers and published state; every other call checks it has run. createVoice and
 * createLoop claim a registry slot and configure the Voice stored at that slot's index, and undo
 * their work if a later step fails. destroyVoice and resetVoiceSlot return a slot to a fresh Voice
 * by swapping in a prebuilt spare, so a reused slot starts from a default-constructed Voice.
 */
#include "engine/facade/Engine.h"

#include "engine/facade/Scheduler.h"
#include "engine/facade/VoiceRegistry.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

namespace tolv
{

// Scheduler and FxBus are made once here and reused by every later initialize.
Engine::Engine() : scheduler(std::make_unique<Scheduler>()), fxBus(std::make_unique<FxBus>()) {}

Engine::~Engine() = default;

// May run again: it replaces the registry, routing and per-slot state, and drops every scheduled
// command at the reset timeline.
Status Engine::initialize(const Configuration& configuration)
{
    // The negated comparison also rejects a NaN rate; the isfinite test rejects infinity.
    if (!(configuration.sampleRate > 0.0) || !std::isfinite(configuration.sampleRate) ||
        configuration.maxVoices == 0 || configuration.maxBlockSize == 0)
        return makeStatus(StatusCode::InvalidArgument);

    config = configuration;
    timeline = 0;
    const std::uint32_t voiceCount = config.maxVoices;
    const std::size_t block = config.maxBlockSize;
    registry = std::make_unique<VoiceRegistry>(voiceCount);
    routing = std::make_unique<RoutingMatrix>(voiceCount);
    loopEditing = std::make_unique<LoopEditing>(voiceCount);
    loopEditing->setScheduler(scheduler.get());
    voices.clear();
    voices.resize(voiceCount);
    voiceActive.assign(voiceCount, 0);
    voiceAwaitingReset.assign(voiceCount, 0);
    phaseQuantizationIntervalSeconds.assign(voiceCount, 0.0);
    phaseOffsetSeconds.assign(voiceCount, 0.0);
    // Commands of the loops just discarded must not act on new ones.
    scheduler->discardCommands(timeline, [](const ScheduledCommand&) { return true; });

    for (auto* scratch : {&interleavedInputLeft, &interleavedInputRight, &interleavedOutputLeft,
                          &interleavedOutputRight, &gainedInputLeft, &gainedInputRight, &dryGains})
        scratch->assign(block, 0.0);
    wetGains.assign(block, 1.0);
    // Each voice owns one block-long slice of each shared array; with a block of 512, slot 3's
    // slice starts at offset 1536.
    for (auto* slices : {&voiceOutputLeft, &voiceOutputRight, &routedInputLeft, &routedInputRight})
        slices->assign(block * voiceCount, 0.0);
    voiceOutputLeftSlices.resize(voiceCount);
    voiceOutputRightSlices.resize(voiceCount);
    routedInputLeftSlices.resize(voiceCount);
    routedInputRightSlices.resize(voiceCount);
    for (std::uint32_t v = 0; v < voiceCount; ++v)
    {
        voiceOutputLeftSlices[v] = voiceOutputLeft.data() + v * block;
        voiceOutputRightSlices[v] = voiceOutputRight.data() + v * block;
        routedInputLeftSlices[v] = routedInputLeft.data() + v * block;
        routedInputRightSlices[v] = routedInputRight.data() + v * block;
    }
    activeVoiceIds.assign(voiceCount, kInvalidVoiceId);
    publishedLoops = std::make_unique<SeqLockedValue<PublishedLoopState>[]>(voiceCount);
    publishedSpans = std::make_unique<SeqLockedValue<PublishedLoopSpans>[]>(voiceCount);
    bumpSpansStamp();
    publishedNoteHeads = std::make_unique<SeqLockedValue<PublishedNoteHeads>[]>(voiceCount);
    publishedNoteHeadCounts.assign(voiceCount, 0);
    skipVoice.assign(voiceCount, 0);
    silentOutputFrames.assign(voiceCount, config.maxBlockSize);
    previousBlockFrames = 0;

    // One starting level per GlobalGain, set with no ramp; the second starts at minus infinity dB.
    const double initialDb[] = {0.0, -std::numeric_limits<double>::infinity(), 0.0};
    for (std::size_t g = 0; g < static_cast<std::size_t>(GlobalGain::Count); ++g)
    {
        globalGains[g].db = initialDb[g];
        globalGains[g].smoother.setCurrentAndTarget(dbToAmplitude(initialDb[g]));
    }
    commandDispatchStatus = Status{};

    // The bus is sized for the new block size, slot count and rate before it is cleared.
    fxBus->prepare(config.maxBlockSize, voiceCount, config.sampleRate);
    fxBus->reset();
    initialized = true;
    return {};
}

// Rounds to the nearest frame and fails on negative, NaN or too-large input; the bound keeps the
// rounded result within the 32-bit frame range. At 48000 Hz, 1.5 s gives 72000.
bool Engine::secondsToFrames(double seconds, long long& frames) const
{
    const double exact = seconds * config.sampleRate;
    if (!(exact >= 0.0) || !(exact < 4294967295.5))
        return false;
    frames = std::llround(exact);
    return true;
}

Status Engine::requireInitialized() const
{
    return makeStatus(initialized ? StatusCode::Ok : StatusCode::InvalidState);
}

// id is written only when the handle passes, so a caller's value survives a failed check.
Status Engine::resolveVoiceId(VoiceHandle handle, VoiceId& id) const
{
    const Status checked = checkHandle(handle);
    if (checked.ok())
        id = handle.id;
    return checked;
}

// A bounds check only: it does not look at the handle generation or whether the slot is in use.
bool Engine::isValidVoiceId(VoiceId id) const
{
    return initialized && id != kInvalidVoiceId && id < config.maxVoices;
}

Result<std::uint32_t> Engine::activeVoiceCount() const
{
    const Status ready = requireInitialized();
    if (!ready.ok())
        return {ready, 0};
    return {ready, registry->activeVoiceCount()};
}

// A slot whose earlier reset could not get a spare Voice is reset now. If that still fails, the
// slot goes back to the registry and the call reports CapacityExceeded.
Result<VoiceHandle> Engine::createVoice(const VoiceConfiguration& configuration)
{
    const Status ready = requireInitialized();
    if (!ready.ok())
        return {ready, kInvalidVoiceHandle};
    const Result<VoiceHandle> created = registry->createVoice();
    if (!created.status.ok())
        return {created.status, kInvalidVoiceHandle};
    const VoiceId id = created.value.id;
    if (voiceAwaitingReset[id] && !resetVoiceSlot(id))
    {
        registry->destroyVoice(created.value);
        return {makeStatus(StatusCode::CapacityExceeded), kInvalidVoiceHandle};
    }

    Voice::Configuration voiceConfiguration;
    voiceConfiguration.sampleRate = config.sampleRate;
    voiceConfiguration.bufferLeft = configuration.bufferLeft;
    voiceConfiguration.bufferRight = configuration.bufferRight;
    voiceConfiguration.bufferFrames = configuration.bufferFrames;
    voiceConfiguration.loopStartFrame = configuration.loopStartFrame;
    voiceConfiguration.loopEndFrame = configuration.loopEndFrame;
    voiceConfiguration.crossfadeTimeSeconds = configuration.crossfadeTimeSeconds;
    // The slot index seeds the voice's random generator.
    voiceConfiguration.randomSeed = id;
    Voice& voice = voices[id];
    Status status = voice.initialize(voiceConfiguration);
    if (status.ok())
    {
        voice.setScheduler(scheduler.get());
        voice.setTimelineStartSample(timeline);
        status = loopEditing->setVoiceStorage(id, configuration.bufferLeft, configuration.bufferRight,
                                              configuration.bufferFrames);
    }
    if (status.ok())
        status = loopEditing->setLoopRegion(id, configuration.loopStartFrame, configuration.loopEndFrame);
    // The recorded span starts as the whole loop region.
    if (status.ok())
        status = loopEditing->setRecordedBounds(id, configuration.loopStartFrame, configuration.loopEndFrame);
    // Rollback in reverse: fresh Voice, storage released, then the slot returned, so the handle
    // never reaches the caller.
    if (!status.ok())
    {
        resetVoiceSlot(id);
        loopEditing->releaseVoice(id);
        registry->destroyVoice(created.value);
        return {status, kInvalidVoiceHandle};
    }
    // The previous loop in this slot may have left its last block here, where
    // the routing reads a source's previous output.
    zeroVoiceOutput(id, 0, config.maxBlockSize);
    // Fresh output counts as fully silent for one whole block.
    silentOutputFrames[id] = config.maxBlockSize;
    voiceActive[id] = 1;
    publishLoopState(id);
    return {Status{}, created.value};
}

// Times are checked before any slot is claimed, so a bad request leaves nothing to clean up. Each
// frame count is below 2^32, so their sum cannot overflow a long long. At 48000 Hz, a 1 s start
// and 2 s length need at least 144000 buffer frames.
Result<VoiceHandle> Engine::createLoop(const LoopConfiguration& c)
{
    const Status ready = requireInitialized();
    if (!ready.ok())
        return {ready, kInvalidVoiceHandle};
    long long start = 0;
    long long length = 0;
    if (!(c.loopLengthSeconds > 0.0) || !secondsToFrames(c.loopStartSeconds, start) ||
        !secondsToFrames(c.loopLengthSeconds, length) || length == 0 ||
        start + length > static_cast<long long>(c.bufferFrames))
        return {makeStatus(StatusCode::InvalidArgument), kInvalidVoiceHandle};

    VoiceConfiguration voiceConfiguration;
    voiceConfiguration.bufferLeft = c.bufferLeft;
    voiceConfiguration.bufferRight = c.bufferRight;
    voiceConfiguration.bufferFrames = c.bufferFrames;
    voiceConfiguration.loopStartFrame = static_cast<std::uint32_t>(start);
    voiceConfiguration.loopEndFrame = static_cast<std::uint32_t>(start + length);
    voiceConfiguration.crossfadeTimeSeconds = c.crossfadeTimeSeconds;
    const Result<VoiceHandle> created = createVoice(voiceConfiguration);
    if (!created.status.ok())
        return created;
    const VoiceHandle handle = created.value;

    Status status = setMainInputGain(handle, c.mainInputGainLeft, c.mainInputGainRight);
    if (status.ok())
        status = setInputWriteGain(handle, c.inputWriteGain);
    if (status.ok())
        status = setBufferKeepGain(handle, c.bufferKeepGain);
    if (status.ok())
        status = setBufferKeepFilterCutoffHz(handle, c.bufferKeepFilterCutoffHz);
    if (status.ok())
        status = setNotePlaybackParams(handle, c.notePlayback);
    // Never fails, so the status carries on unchanged.
    if (status.ok())
        applyTapeStopMode(voices[handle.id], c.tapeStopMode);
    if (status.ok())
        status = initLoop(handle, c.loopStartSeconds, c.loopLengthSeconds);
    // Destroying the voice also undoes every setting applied before the failure.
    if (!status.ok())
    {
        destroyVoice(handle);
        return {status, kInvalidVoiceHandle};
    }
    return created;
}

// Only 1 to 3 name a mode; any other value, such as 0 or 7, selects None.
void Engine::applyTapeStopMode(Voice& voice, std::uint32_t mode)
{
    voice.setTapeStopMode(mode >= 1 && mode <= 3 ? static_cast<Voice::TapeStopMode>(mode)
                                                 : Voice::TapeStopMode::None);
}

// Checked against this voice's own buffer. Record and playback are stopped and looping enabled
// before the new boundaries are queued for the current timeline sample. The head then cuts to the
// start at its current rate, and that position is saved.
Status Engine::initLoop(VoiceHandle handle, double startSeconds, double lengthSeconds)
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    const long long bufferFrames = voices[handle.id].bufferFrames();
    long long start = 0;
    long long length = 0;
    if (!(lengthSeconds > 0.0) || !secondsToFrames(startSeconds, start) ||
        !secondsToFrames(lengthSeconds, length) || length == 0 || start + length > bufferFrames)
        return makeStatus(StatusCode::InvalidArgument);

    Voice& voice = voices[handle.id];
    voice.setRecordEnabled(false);
    setVoicePlayback(handle.id, false);
    voice.setLoopEnabled(true);
    ScheduledCommand boundaries;
    boundaries.type = ScheduledCommandType::SetLoopBoundaries;
    boundaries.voiceId = handle.id;
    boundaries.sampleTime = timeline;
    boundaries.startSeconds = startSeconds;
    boundaries.endSeconds = startSeconds + lengthSeconds;
    const Status scheduled = scheduleCommand(boundaries);
    if (!scheduled.ok())
        return scheduled;
    voice.cutToPositionAndRate(startSeconds, voice.activeHeadPlaybackRate());
    registry->setSavedPosition(handle, timeline, startSeconds);
    publishLoopState(handle.id);
    return {};
}

Status Engine::destroyLoop(VoiceHandle handle)
{
    return destroyVoice(handle);
}

// The registry release comes first, so this handle and its copies fail the check from here on.
Status Engine::destroyVoice(VoiceHandle handle)
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    const VoiceId id = handle.id;
    registry->destroyVoice(handle);
    voiceActive[id] = 0;
    resetVoiceSlot(id);
    fxBus->clearSends(id);
    phaseQuantizationIntervalSeconds[id] = 0.0;
    phaseOffsetSeconds[id] = 0.0;
    routing->setMainInputGain(id, 0.0, 0.0);
    // Routes are cleared in both directions between this slot and every other slot.
    for (VoiceId other = 0; other < config.maxVoices; ++other)
    {
        if (other == id)
            continue;
        routing->setLoopRouteGain(id, other, 0.0, 0.0);
        routing->setLoopRouteGain(other, id, 0.0, 0.0);
    }
    // Queued commands, routing updates and loop-editing storage for this slot are dropped so they
    // cannot reach a later loop here.
    discardPendingWorkFor(id);
    return {};
}

// The used Voice ends up in the spare, and a new default Voice then replaces it. Returns true even
// if that refill fails, since the next call tries again. Without a spare, the slot is flagged, and
// createVoice retries before reusing it.
bool Engine::resetVoiceSlot(VoiceId id)
{
    if (!spareVoiceReady && !makeSpareVoice())
    {
        voiceAwaitingReset[id] = 1;
        return false;
    }
    std::swap(voices[id], spareVoice);
    spareVoiceReady = false;
    voiceAwaitingReset[id] = 0;
    makeSpareVoice();
    return true;
}

// Ensures a spare exists so a later reset has a Voice ready.
Status Engine::reserveFreshVoice()
{
    return spareVoiceReady || makeSpareVoice() ? Status{} : makeStatus(StatusCode::CapacityExceeded);
}

// A failed allocation comes back as false instead of an exception, and spareVoiceReady stays
// unset.
bool Engine::makeSpareVoice()
{
    try
    {
        spareVoice = Voice{};
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    spareVoiceReady = true;
    return true;
}

// Only commands whose voiceId matches are dropped; the rest keep their times.
void Engine::discardPendingWorkFor(VoiceId id)
{
    scheduler->discardCommands(timeline,
                               [id](const ScheduledCommand& command) { return command.voiceId == id; });
    routing->discardScheduledUpdatesFor(id);
    loopEditing->releaseVoice(id);
}

Status Engine::clearLoopAudio(VoiceHandle handle)
{
    return withVoice(handle, [](Voice& voice) { return voice.clearAudioData(); });
}

// Present fields are applied in a fixed order until one fails; earlier ones stay applied.
Status Engine::updateLoop(VoiceHandle handle, const LoopParamsDelta& delta)
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    Status status;
    // Each side keeps the other side's current value.
    if (delta.hasMainInputGainLeft)
        status = setMainInputGain(handle, delta.mainInputGainLeft,
                                  routing->getMainInputGain(handle.id).value.right);
    // Reads the left gain after any left update, so a delta with left 0.5 and right 0.8 ends at
    // (0.5, 0.8).
    if (status.ok() && delta.hasMainInputGainRight)
        status = setMainInputGain(handle, routing->getMainInputGain(handle.id).value.left,
                                  delta.mainInputGainRight);
    if (status.ok() && delta.hasInputWriteGain)
        status = setInputWriteGain(handle, delta.inputWriteGain);
    if (status.ok() && delta.hasBufferKeepGain)
        status = setBufferKeepGain(handle, delta.bufferKeepGain);
    if (status.ok() && delta.hasBufferKeepFilterCutoffHz)
        status = setBufferKeepFilterCutoffHz(handle, delta.bufferKeepFilterCutoffHz);
    if (status.ok() && delta.hasPan)
        status = setPanOfVoice(voices[handle.id], delta.pan, delta.panSlewSeconds);
    if (status.ok() && delta.hasVolume)
        status = setVolumeOfVoice(voices[handle.id], delta.volumeDb, delta.volumeSlewSeconds);
    if (status.ok() && delta.hasNotePlayback)
        status = setNotePlaybackParams(handle, delta.notePlayback);
    if (status.ok() && delta.hasTapeStopMode)
        applyTapeStopMode(voices[handle.id], delta.tapeStopMode);
    return status;
}

} // namespace tolv
