/*
 * Checks the engine's lifecycle contract. Every call is refused with InvalidState before
 * initialize. Bad configurations are refused and leave the engine uninitialised. Each loop
 * operation refuses every kind of dead handle, and createLoop checks its region, buffers and
 * capacity. Two tables, loopOperations and engineOperations, hold one lambda per engine call, so a
 * test can sweep them all in one loop. The later tests render through EngineRig and read its
 * captured output and events to check when boundaries apply, what reinitialize discards and where
 * a partly failing updateLoop stops.
 */
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

namespace
{

using namespace tolv;
using tolv::testing::EngineRig;
using tolv::testing::kEngineRate;

// The invalid number fed to configurations, regions, boundaries and loop deltas.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every operation that names a loop; `other` is a live loop for the operations
// that name two.
struct LoopOperation
{
    const char* name;
    // Receives the engine, the handle under test and a second handle. The two-handle calls appear
    // twice, with the tested handle on each side, so every argument position is checked.
    std::function<Status(Engine&, VoiceHandle loop, VoiceHandle other)> run;
};

// The arguments are fixed and plausible. The tests compare only the returned code, so a refusal
// must come from the engine's state or handle checks and not from these values.
std::vector<LoopOperation> loopOperations()
{
    using H = VoiceHandle;
    return {
        {"initLoop", [](Engine& e, H h, H) { return e.initLoop(h, 0.1, 0.5); }},
        {"destroyLoop", [](Engine& e, H h, H) { return e.destroyLoop(h); }},
        {"clearLoopAudio", [](Engine& e, H h, H) { return e.clearLoopAudio(h); }},
        {"updateLoop", [](Engine& e, H h, H) { return e.updateLoop(h, {}); }},
        {"resolveVoiceId",
         [](Engine& e, H h, H)
         {
             // Only the status is compared; what ends up in id is not checked here.
             VoiceId id = 0;
             return e.resolveVoiceId(h, id);
         }},
        {"commandLoop", [](Engine& e, H h, H) { return e.commandLoop(h, Engine::LoopCommand::Play); }},
        {"pressPlay", [](Engine& e, H h, H) { return e.pressPlay(h); }},
        {"pressRecord", [](Engine& e, H h, H) { return e.pressRecord(h); }},
        {"setPlaybackEnabled", [](Engine& e, H h, H) { return e.setPlaybackEnabled(h, true); }},
        {"setRecordEnabled", [](Engine& e, H h, H) { return e.setRecordEnabled(h, true); }},
        {"setLoopEnabled", [](Engine& e, H h, H) { return e.setLoopEnabled(h, true); }},
        {"setRecordMode", [](Engine& e, H h, H) { return e.setRecordMode(h, RecordMode::Once); }},
        {"setRecordOnceSpanFrames", [](Engine& e, H h, H) { return e.setRecordOnceSpanFrames(h, 100); }},
        {"scheduleSetPlaybackEnabled",
         [](Engine& e, H h, H) { return e.scheduleSetPlaybackEnabled(h, true, 0); }},
        {"scheduleSetRecordEnabled",
         [](Engine& e, H h, H) { return e.scheduleSetRecordEnabled(h, true, 0); }},
        {"scheduleCutToPositionAndRate",
         [](Engine& e, H h, H) { return e.scheduleCutToPositionAndRate(h, 0, 0.2, 1.0); }},
        {"scheduleSetLoopBoundaries",
         [](Engine& e, H h, H) { return e.scheduleSetLoopBoundaries(h, 0, 0.1, 0.5); }},
        {"scheduleExtendLoop", [](Engine& e, H h, H)
         { return e.scheduleExtendLoop(h, 0, 10, LoopEditing::InsufficientSourcePolicy::FillWithSilence); }},
        {"scheduleCopyLoop from", [](Engine& e, H h, H o) { return e.scheduleCopyLoop(h, o, 0); }},
        {"scheduleCopyLoop to", [](Engine& e, H h, H o) { return e.scheduleCopyLoop(o, h, 0); }},
        {"setMainInputGain", [](Engine& e, H h, H) { return e.setMainInputGain(h, 1.0, 1.0); }},
        {"getMainInputGain", [](Engine& e, H h, H) { return e.getMainInputGain(h).status; }},
        {"setLoopRouteGain destination",
         [](Engine& e, H h, H o) { return e.setLoopRouteGain(h, o, 1.0, 1.0); }},
        {"setLoopRouteGain source", [](Engine& e, H h, H o) { return e.setLoopRouteGain(o, h, 1.0, 1.0); }},
        {"setLoopInputGain", [](Engine& e, H h, H o) { return e.setLoopInputGain(h, o, 1.0, 1.0); }},
        {"getLoopRouteGain", [](Engine& e, H h, H o) { return e.getLoopRouteGain(o, h).status; }},
        {"getLoopInputGain", [](Engine& e, H h, H o) { return e.getLoopInputGain(o, h).status; }},
        {"clearInputRouting", [](Engine& e, H h, H) { return e.clearInputRouting(h); }},
        {"scheduleMainInputGainChange",
         [](Engine& e, H h, H) { return e.scheduleMainInputGainChange(h, 0, 1, 1); }},
        {"scheduleLoopRouteGainChange",
         [](Engine& e, H h, H o) { return e.scheduleLoopRouteGainChange(o, h, 0, 1, 1); }},
        {"setInputWriteGain", [](Engine& e, H h, H) { return e.setInputWriteGain(h, 0.5); }},
        {"setBufferKeepGain", [](Engine& e, H h, H) { return e.setBufferKeepGain(h, 0.5); }},
        {"setBufferKeepFilterCutoffHz",
         [](Engine& e, H h, H) { return e.setBufferKeepFilterCutoffHz(h, 500); }},
        {"setPlaybackRate", [](Engine& e, H h, H) { return e.setPlaybackRate(h, 0.5); }},
        {"setPlaybackRateSlewTime", [](Engine& e, H h, H) { return e.setPlaybackRateSlewTime(h, 0.1); }},
        {"setBufferKeepGainSlewTime", [](Engine& e, H h, H) { return e.setBufferKeepGainSlewTime(h, 0.1); }},
        {"setInputWriteGainSlewTime", [](Engine& e, H h, H) { return e.setInputWriteGainSlewTime(h, 0.1); }},
        {"setCrossfadeTimeSeconds", [](Engine& e, H h, H) { return e.setCrossfadeTimeSeconds(h, 0.1); }},
        {"setPostRollDurationSeconds",
         [](Engine& e, H h, H) { return e.setPostRollDurationSeconds(h, 0.1); }},
        {"setTapeStopMode",
         [](Engine& e, H h, H) { return e.setTapeStopMode(h, Voice::TapeStopMode::Stop); }},
        {"setNotePlaybackParams", [](Engine& e, H h, H) { return e.setNotePlaybackParams(h, {}); }},
        {"setPostOutputGain", [](Engine& e, H h, H) { return e.setPostOutputGain(h, 0.5); }},
        {"setPostGain", [](Engine& e, H h, H) { return e.setPostGain(h, 0.5); }},
        {"setPostOutputGainSlewTime", [](Engine& e, H h, H) { return e.setPostOutputGainSlewTime(h, 0.1); }},
        {"setPostPanPosition", [](Engine& e, H h, H) { return e.setPostPanPosition(h, 0.5); }},
        {"setPostPanSlewTime", [](Engine& e, H h, H) { return e.setPostPanSlewTime(h, 0.1); }},
        {"setPan", [](Engine& e, H h, H) { return e.setPan(h, 0.5, 0.1); }},
        {"setVolume", [](Engine& e, H h, H) { return e.setVolume(h, -6.0, 0.1); }},
        {"setPostHighpassCutoffHz", [](Engine& e, H h, H) { return e.setPostHighpassCutoffHz(h, 100); }},
        {"setPostHighpassQ", [](Engine& e, H h, H) { return e.setPostHighpassQ(h, 1); }},
        {"setPostLowpassCutoffHz", [](Engine& e, H h, H) { return e.setPostLowpassCutoffHz(h, 1000); }},
        {"setPostLowpassQ", [](Engine& e, H h, H) { return e.setPostLowpassQ(h, 1); }},
        {"getPostHighpassCutoffHz", [](Engine& e, H h, H) { return e.getPostHighpassCutoffHz(h).status; }},
        {"getPostHighpassQ", [](Engine& e, H h, H) { return e.getPostHighpassQ(h).status; }},
        {"getPostLowpassCutoffHz", [](Engine& e, H h, H) { return e.getPostLowpassCutoffHz(h).status; }},
        {"getPostLowpassQ", [](Engine& e, H h, H) { return e.getPostLowpassQ(h).status; }},
        {"setFilterControlSlewTime", [](Engine& e, H h, H) { return e.setFilterControlSlewTime(h, 0.1); }},
        {"setSendSlewTime", [](Engine& e, H h, H) { return e.setSendSlewTime(h, 0.1); }},
        {"setSendBus1", [](Engine& e, H h, H) { return e.setSendBus1(h, 0.5); }},
        {"setSendReverb", [](Engine& e, H h, H) { return e.setSendReverb(h, 0.5); }},
        {"setSendBus2", [](Engine& e, H h, H) { return e.setSendBus2(h, 0.5); }},
        {"setSendBus3", [](Engine& e, H h, H) { return e.setSendBus3(h, 0.5); }},
        {"setSendBusInternal", [](Engine& e, H h, H) { return e.setSendBusInternal(h, 0.5, 2); }},
        {"getSendBus1", [](Engine& e, H h, H) { return e.getSendBus1(h).status; }},
        {"getSendBus2", [](Engine& e, H h, H) { return e.getSendBus2(h).status; }},
        {"getSendBus3", [](Engine& e, H h, H) { return e.getSendBus3(h).status; }},
        {"getSendBusInternal", [](Engine& e, H h, H) { return e.getSendBusInternal(h).status; }},
        {"setTapeBias", [](Engine& e, H h, H) { return e.setTapeBias(h, 0.5); }},
        {"setTapePregain", [](Engine& e, H h, H) { return e.setTapePregain(h, 2); }},
        {"setTapeBassFrequency", [](Engine& e, H h, H) { return e.setTapeBassFrequency(h, 100); }},
        {"setTapeBassBoost", [](Engine& e, H h, H) { return e.setTapeBassBoost(h, 3); }},
        {"setTapeBassQ", [](Engine& e, H h, H) { return e.setTapeBassQ(h, 1); }},
        {"getTapeBias", [](Engine& e, H h, H) { return e.getTapeBias(h).status; }},
        {"getTapePregain", [](Engine& e, H h, H) { return e.getTapePregain(h).status; }},
        {"getTapeBassFrequency", [](Engine& e, H h, H) { return e.getTapeBassFrequency(h).status; }},
        {"getTapeBassBoost", [](Engine& e, H h, H) { return e.getTapeBassBoost(h).status; }},
        {"getTapeBassQ", [](Engine& e, H h, H) { return e.getTapeBassQ(h).status; }},
    };
}

// The engine-wide operations, which only need an initialised engine.
std::vector<std::pair<const char*, std::function<Status(Engine&)>>> engineOperations()
{
    // Static, so the capture-free lambda can name it and the storage outlives the returned
    // functions; its 1000 zeros serve as both channels for createVoice.
    static double buffer[1000];
    std::vector<std::pair<const char*, std::function<Status(Engine&)>>> operations = {
        {"createVoice",
         [](Engine& e) {
             return e.createVoice({buffer, buffer, 1000, 0, 1000, 0.0}).status;
         }},
        {"activeVoiceCount", [](Engine& e) { return e.activeVoiceCount().status; }},
        {"enqueueScheduledCommand", [](Engine& e) { return e.enqueueScheduledCommand({}); }},
        {"clearInputRouting", [](Engine& e) { return e.clearInputRouting(); }},
        {"setInputDb", [](Engine& e) { return e.setInputDb(0.0); }},
        {"setDryDbLagTime", [](Engine& e) { return e.setDryDbLagTime(0.1); }},
        {"getWetDb", [](Engine& e) { return e.getWetDb().status; }},
        {"setReverbPredelayMs", [](Engine& e) { return e.setReverbPredelayMs(10.0); }},
        {"setReverbShimmerAmountLagTime", [](Engine& e) { return e.setReverbShimmerAmountLagTime(0.1); }},
        {"setRecordChainEnabled", [](Engine& e) { return e.setRecordChainEnabled(true); }},
        {"getRecordChainEnabled", [](Engine& e) { return e.getRecordChainEnabled().status; }},
        {"popEvents", [](Engine& e) { return e.popEvents(nullptr, 0).status; }},
        {"pendingLoopEditingJobCount", [](Engine& e) { return e.pendingLoopEditingJobCount().status; }},
        {"processBlock",
         [](Engine& e)
         {
             // Four zero frames, with the input arrays reused as outputs; 4 stays under the
             // 256-frame block limit the tests initialise with.
             double l[4] = {}, r[4] = {};
             return e.processBlock({l, r, l, r, 4});
         }},
        {"processBlockInterleaved",
         [](Engine& e)
         {
             // Eight doubles hold 4 interleaved stereo frames, and the same array serves as both
             // input and output.
             double io[8] = {};
             return e.processBlockInterleaved({io, io, 4});
         }},
    };
    return operations;
}

TEST(EngineLifecycle, EverythingIsInvalidStateBeforeInitialize)
{
    Engine engine;
    // {0, 1} is the handle the first created loop receives (see
    // CreateLoopChecksTheRegionAgainstTheBuffer), so the refusal here comes from the missing
    // initialize and not from the handle.
    const VoiceHandle looksLive{0, 1};
    for (const LoopOperation& operation : loopOperations())
        EXPECT_EQ(operation.run(engine, looksLive, looksLive).code, StatusCode::InvalidState)
            << operation.name;
    for (const auto& [name, run] : engineOperations())
        EXPECT_EQ(run(engine).code, StatusCode::InvalidState) << name;
    // The rig only supplies a valid loop configuration to try on the uninitialised engine.
    EngineRig rig;
    EXPECT_EQ(engine.createLoop(rig.loopConfiguration(0.0, 0.5, 1.0)).status.code, StatusCode::InvalidState);
    EXPECT_EQ(engine.processNextPendingLoopEditingJob().status.code, StatusCode::InvalidState);
    EXPECT_EQ(engine.requireInitialized().code, StatusCode::InvalidState);
}

TEST(EngineLifecycle, InitializeRefusesBadConfigurationsAndChangesNothing)
{
    Engine engine;
    // Refused: a rate of zero, a negative rate, a NaN rate, zero loops and a zero block limit.
    for (const Engine::Configuration bad :
         {Engine::Configuration{0.0, 4, 256}, Engine::Configuration{-1.0, 4, 256},
          Engine::Configuration{kNaN, 4, 256}, Engine::Configuration{48000, 0, 256},
          Engine::Configuration{48000, 4, 0}})
        EXPECT_EQ(engine.initialize(bad).code, StatusCode::InvalidArgument);
    // After five refusals the engine is still uninitialised.
    EXPECT_EQ(engine.requireInitialized().code, StatusCode::InvalidState);
    for (const auto& [name, run] : engineOperations())
    {
        // A fresh engine for each operation keeps calls such as createVoice or processBlock from
        // changing the state the next one sees.
        Engine fresh;
        ASSERT_TRUE(fresh.initialize({48000.0, 4, 256}).ok());
        EXPECT_EQ(run(fresh).code, StatusCode::Ok) << name;
    }
}

TEST(EngineLifecycle, EveryLoopOperationRefusesEveryDeadHandle)
{
    // Four slots: 0 stays live, 1 is destroyed, 2 and 3 are never used, and id 4 lies past the
    // end.
    EngineRig rig(4);
    const VoiceHandle live = rig.createLoop();
    const VoiceHandle destroyed = rig.createLoop();
    ASSERT_TRUE(rig.engine.destroyLoop(destroyed).ok());
    // Six kinds of dead handle. The invalid handle, a destroyed loop, the live slot at generation
    // 0, and the live slot one generation ahead. Also an unused slot and an id past the slots.
    const VoiceHandle deadHandles[] = {
        kInvalidVoiceHandle, destroyed, VoiceHandle{live.id, 0}, VoiceHandle{live.id, live.generation + 1},
        VoiceHandle{3, 1}, // a slot never used
        VoiceHandle{4, 1}, // beyond the slots
    };
    // live is passed as the partner, so a two-handle operation can fail only because of the dead
    // one.
    for (const LoopOperation& operation : loopOperations())
        for (const VoiceHandle dead : deadHandles)
            EXPECT_EQ(operation.run(rig.engine, dead, live).code, StatusCode::InvalidVoiceId)
                << operation.name << " with handle {" << dead.id << ", " << dead.generation << "}";
}

TEST(EngineLifecycle, CreateLoopChecksTheRegionAgainstTheBuffer)
{
    EngineRig rig;
    // 0.5 s + 2 s at 48 kHz need 120000 frames.
    Engine::LoopConfiguration c = rig.loopConfiguration(0.5, 2.0, 2.5);
    // One frame short of the region's end is refused and takes no slot.
    c.bufferFrames = 119999;
    EXPECT_EQ(rig.engine.createLoop(c).status.code, StatusCode::InvalidArgument);
    EXPECT_EQ(rig.engine.activeVoiceCount().value, 0u);
    c.bufferFrames = 120000;
    const Result<VoiceHandle> created = rig.engine.createLoop(c);
    EXPECT_TRUE(created.status.ok());
    // The first loop gets slot 0 at generation 1.
    EXPECT_EQ(created.value, (VoiceHandle{0, 1}));

    struct Case
    {
        double start;
        double length;
    };
    // Each case is refused and returns kInvalidVoiceHandle. They are a negative start, a zero or
    // negative length, NaN in either field, and 1e-6 s, which is 0.048 frames. The last is a start
    // 1e12 s into the buffer.
    for (const Case bad : {Case{-0.1, 1.0}, Case{0.0, 0.0}, Case{0.0, -1.0}, Case{kNaN, 1.0}, Case{0.0, kNaN},
                           Case{0.0, 1e-6} /* rounds to 0 frames */, Case{1e12, 1.0}})
    {
        c.loopStartSeconds = bad.start;
        c.loopLengthSeconds = bad.length;
        const Result<VoiceHandle> refused = rig.engine.createLoop(c);
        EXPECT_EQ(refused.status.code, StatusCode::InvalidArgument) << bad.start << " " << bad.length;
        EXPECT_EQ(refused.value, kInvalidVoiceHandle);
    }
    // A null buffer pointer and a NaN input gain are each refused on an otherwise valid
    // configuration.
    c = rig.loopConfiguration(0.0, 1.0, 1.0);
    c.bufferLeft = nullptr;
    EXPECT_EQ(rig.engine.createLoop(c).status.code, StatusCode::InvalidArgument);
    c = rig.loopConfiguration(0.0, 1.0, 1.0);
    c.mainInputGainLeft = kNaN;
    EXPECT_EQ(rig.engine.createLoop(c).status.code, StatusCode::InvalidArgument);
    EXPECT_EQ(rig.engine.activeVoiceCount().value, 1u) << "failed creations give their slot back";
}

TEST(EngineLifecycle, CapacityAndGenerations)
{
    EngineRig rig(4);
    std::vector<VoiceHandle> handles;
    for (int i = 0; i < 4; ++i)
        handles.push_back(rig.createLoop());
    // A fifth loop in a four-slot rig is refused with CapacityExceeded.
    const Result<VoiceHandle> extra = rig.engine.createLoop(rig.loopConfiguration(0.1, 1.0, 1.5));
    EXPECT_EQ(extra.status.code, StatusCode::CapacityExceeded);
    EXPECT_EQ(extra.value, kInvalidVoiceHandle);

    ASSERT_TRUE(rig.engine.destroyLoop(handles[3]).ok());
    EXPECT_EQ(rig.engine.destroyLoop(handles[3]).code, StatusCode::InvalidVoiceId);
    const VoiceHandle again = rig.createLoop();
    // The freed slot 3 is reused with its generation raised from 1 to 2, which makes handles[3]
    // stale.
    EXPECT_EQ(again, (VoiceHandle{3, 2}));
    EXPECT_EQ(rig.engine.setPlaybackRate(handles[3], 1.0).code, StatusCode::InvalidVoiceId);
    EXPECT_TRUE(rig.engine.setPlaybackRate(again, 1.0).ok());
    // Starting from 99 shows resolveVoiceId overwriting id with the slot number, 3.
    VoiceId id = 99;
    EXPECT_TRUE(rig.engine.resolveVoiceId(again, id).ok());
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(rig.engine.activeVoiceCount().value, 4u);
    // isValidVoiceId takes a bare id and answers by slot: 3 holds a loop, 4 lies past the four
    // slots, and kInvalidVoiceId is refused.
    EXPECT_TRUE(rig.engine.isValidVoiceId(3));
    EXPECT_FALSE(rig.engine.isValidVoiceId(4));
    EXPECT_FALSE(rig.engine.isValidVoiceId(kInvalidVoiceId));
}

TEST(EngineLifecycle, ReinitializeDiscardsLoopsAndTheirPendingCommands)
{
    EngineRig rig(2);
    const VoiceHandle loop = rig.createLoop();
    // Due at sample 300 while only 256 frames run, so the command is still pending when initialize
    // is called again.
    ASSERT_TRUE(rig.engine.scheduleSetPlaybackEnabled(loop, true, 300).ok());
    rig.run(256);
    // Same rate and sizes as before; the timeline restarts at 0 and no loop survives.
    ASSERT_TRUE(rig.engine.initialize({kEngineRate, 2, 256}).ok());
    EXPECT_EQ(rig.engine.activeVoiceCount().value, 0u);
    EXPECT_EQ(rig.engine.timelineSample(), 0u);
    // The new loop takes slot 0 again. The 1024 frames pass sample 300, the point at which the old
    // command would have come due.
    const VoiceHandle fresh = rig.createLoop();
    rig.run(1024);
    EXPECT_TRUE(rig.lastStatus.ok());
    // The old command would have started the new loop in the same slot.
    EXPECT_TRUE(rig.eventsOf(EventType::TransportChanged, fresh.id).empty());
}

TEST(EngineLifecycle, InitLoopAppliesItsBoundariesAtTheStartOfTheNextBlock)
{
    EngineRig rig;
    // 512 frames first, so the timeline is past 0 when the loop is created.
    rig.run(512);
    const VoiceHandle loop = rig.createLoop(0.25, 0.5, 1.0);
    // Drops what the first 512 frames captured, so only the next block's events are counted.
    rig.clearCapture();
    rig.run(256);
    const auto applied = rig.eventsOf(EventType::LoopBoundariesApplied, loop.id);
    // Exactly one application: at offset 0 of the block that begins at sample 512.
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].frameOffset, 0u);
    EXPECT_EQ(applied[0].timelineSample, 512u);

    // Zero length is refused, and so is a region from 0.9 s that runs 0.2 s to 1.1 s, past the
    // buffer. A NaN start is refused as well.
    EXPECT_EQ(rig.engine.initLoop(loop, 0.0, 0.0).code, StatusCode::InvalidArgument);
    EXPECT_EQ(rig.engine.initLoop(loop, 0.9, 0.2).code, StatusCode::InvalidArgument) << "beyond the buffer";
    EXPECT_EQ(rig.engine.initLoop(loop, kNaN, 0.2).code, StatusCode::InvalidArgument);
}

TEST(EngineLifecycle, UpdateLoopAppliesItemsInOrderAndStopsAtTheFirstFailure)
{
    EngineRig rig;
    const VoiceHandle loop = rig.createLoop(0.1, 1.0, 1.5);
    // A sine in the loop's buffers makes the loop audible once it plays.
    for (std::size_t i = 0; i < rig.bufferLeft(0).size(); ++i)
        rig.bufferLeft(0)[i] = rig.bufferRight(0)[i] = 0.5 * std::sin(i * 0.05);
    ASSERT_TRUE(rig.engine.setMainInputGain(loop, 0.25, 0.75).ok());
    ASSERT_TRUE(rig.engine.pressPlay(loop).ok());
    rig.run(2048);
    // Looks at the last 256 captured samples, the end of the latest run, and calls a peak above
    // 0.01 audible.
    const auto audible = [&](const std::vector<double>& channel)
    { return tolv::testing::peakOf(channel, channel.size() - 256, channel.size()) > 0.01; };

    // Each has-flag marks its field as present. Across the three deltas below, items are applied
    // in order until one fails.
    Engine::LoopParamsDelta delta;
    delta.mainInputGainLeft = 0.5;
    delta.hasMainInputGainLeft = true;
    delta.mainInputGainRight = kNaN;
    delta.hasMainInputGainRight = true;
    delta.volumeDb = -std::numeric_limits<double>::infinity();
    delta.hasVolume = true;
    // Left gain 0.5 is valid and right gain NaN fails, so the -inf volume after it must not land.
    EXPECT_EQ(rig.engine.updateLoop(loop, delta).code, StatusCode::InvalidArgument);
    EXPECT_EQ(rig.engine.getMainInputGain(loop).value.left, 0.5) << "applied before the failure";
    EXPECT_EQ(rig.engine.getMainInputGain(loop).value.right, 0.75);
    rig.run(1024);
    EXPECT_TRUE(audible(rig.outputLeft)) << "the volume after the failure was not applied";

    // Reset to an empty delta, so earlier flags don't carry over into the next combination.
    delta = {};
    delta.pan = -1.0;
    delta.hasPan = true;
    delta.volumeDb = kNaN;
    delta.hasVolume = true;
    // Pan -1 lands first, then the NaN volume fails.
    EXPECT_EQ(rig.engine.updateLoop(loop, delta).code, StatusCode::InvalidArgument);
    rig.run(1024);
    EXPECT_TRUE(audible(rig.outputLeft));
    EXPECT_EQ(tolv::testing::peakOf(rig.outputRight, rig.outputRight.size() - 256, rig.outputRight.size()),
              0.0)
        << "hard left pan applied before the failure";

    delta = {};
    delta.mainInputGainRight = 2.0;
    delta.hasMainInputGainRight = true;
    delta.volumeDb = -std::numeric_limits<double>::infinity();
    delta.hasVolume = true;
    delta.tapeStopMode = 9;
    delta.hasTapeStopMode = true;
    // With every item accepted, the right gain of 2.0 reads back as 1.0 and the -inf volume
    // silences the loop.
    EXPECT_TRUE(rig.engine.updateLoop(loop, delta).ok());
    EXPECT_EQ(rig.engine.getMainInputGain(loop).value.left, 0.5) << "a delta with one side keeps the other";
    EXPECT_EQ(rig.engine.getMainInputGain(loop).value.right, 1.0) << "clamped";
    rig.run(1024);
    EXPECT_FALSE(audible(rig.outputLeft));
}

} // namespace
