/*
 * Checks that importing audio into a loop, duplicating a loop and replacing the list from a preset
 * either succeed or leave the loop list as it was, when an allocation is refused, a bad_alloc
 * escapes or the engine rejects the input. LoopList extends the session rig: it builds loops with
 * marked audio, routing and playback, and it turns the whole list into a fingerprint string.
 * refuseEachAllocationInTurn runs an operation on a fresh list once per allocation, refusing a
 * different one each run, and stops after the first run where no refusal fired. Each check either
 * verifies what a success must produce or compares the fingerprint with the one taken before the
 * operation.
 */
#include "plugin/loops/LoopCollection.h"
#include "tests/plugin/AllocationCounter.h"
#include "tests/plugin/LoopSessionRig.h"
#include "tests/plugin/loops/LoopListFingerprint.h"

#include <gtest/gtest.h>

#include <limits>
#include <new>
#include <set>
#include <string>

namespace tolv::test
{
namespace
{

// Converts seconds to frames, both for buffer sizes and for the padding and window lengths the
// checks expect.
constexpr double kRate = LoopSessionRig::kRigRate;

// Loops that carry audio, settings and routing worth keeping.
struct LoopList : LoopSessionRig
{
    // Creates a loop of seconds * kRate frames, truncated, and marks its audio so the
    // fingerprint's buffer hashes change with it. If creation fails, the failed expectation is
    // reported and kInvalidVoiceHandle is used to look up the slot.
    VoiceHandle create(double seconds)
    {
        const auto created = loops.createLoopWithBufferFrames(static_cast<std::uint32_t>(seconds * kRate));
        EXPECT_TRUE(created.handle.has_value()) << created.error;
        const VoiceHandle loop = created.handle.value_or(kInvalidVoiceHandle);
        LoopSlot& slot = *loops.findLoopSlot(loop);
        // Every 101st frame is set, with opposite signs on the two channels, so both channel
        // hashes depend on the content.
        for (std::size_t i = 0; i < slot.bufferLeft.size(); i += 101)
        {
            slot.bufferLeft[i] = 0.25;
            slot.bufferRight[i] = -0.25;
        }
        return loop;
    }

    // Fills the list up to `count` loops and returns the one an operation
    // acts on (the last, or the given one): it plays, and listens to another.
    VoiceHandle fillTo(std::size_t count, std::optional<VoiceHandle> subject = {})
    {
        // Only adds loops, 0.5 s each, while the list is short; a list already at or above count
        // is left at its size.
        while (loops.slots().size() < count)
            create(0.5);
        const VoiceHandle loop = subject.value_or(loops.slots().back().handle);
        // The routing source is loop number 1, unless the subject is the front slot, in which case
        // the back slot's number is used.
        const int source = loops.slots().front().handle == loop ? loops.slots().back().loopNumber : 1;
        ImportLoopParams params = importLoopParamsFromSnapshot(*snapshots.loopSnapshot(loop));
        params.pan = -0.3;
        params.inputLivePercent = 40.0;
        // The routing array is indexed by loop number minus one, so source 1 writes element 0.
        params.loopInputPercentByLoopNumber[source - 1] = 25.0;
        // The same params are then written into the runtime's intents, so the runtime control
        // state and the applied batch agree before the loop is set playing.
        EXPECT_TRUE(loops.applyLoopCommandBatch(loop, {params, LoopWindowMode::Leave, true}, nullptr));
        runtime.intents().setRuntimeLoopControlState(loop, runtimeControlStateFromParams(params));
        engine.commandLoop(loop, Engine::LoopCommand::Play);
        // Flushing here makes the snapshots match the settings and playback just applied, so a
        // fingerprint taken next shows them.
        flush();
        return loop;
    }

    // What the processor does when a structural change ends.
    void flush()
    {
        // Pending commands are drained first so that the published snapshot includes their effect.
        runtime.drainControlCommands(false);
        runtime.publishControlStateSnapshotFromRt();
    }

    std::string fingerprint() const
    {
        // A loop with no snapshot yields nullopt, which the fingerprint writes as "no settings"
        // instead of failing.
        return loopListFingerprint(loops.slots(), engine, [this](VoiceHandle loop) {
            const LoopUiSnapshot* snapshot = snapshots.loopSnapshot(loop);
            return snapshot != nullptr ? std::optional<LoopUiSnapshot>(*snapshot) : std::nullopt;
        });
    }
};

// Decoded audio as the import hands it over: the audio between two paddings.
ImportedLoopAudio decodedAudio(std::uint32_t audioFrames, double sourceRate = 44100.0)
{
    // Padding length is kPaddingSeconds * kRate, truncated. For 12000 audio frames and padding P,
    // both buffers hold 12000 + 2P frames, zero outside [P, P + 12000) and ±0.5 inside.
    ImportedLoopAudio audio;
    audio.paddingFrames = static_cast<std::uint32_t>(LoopCollection::kPaddingSeconds * kRate);
    audio.audioFrames = audioFrames;
    audio.sourceSampleRate = sourceRate;
    // paddingFrames is widened to size_t before it is doubled, so the sum is computed in size_t.
    const std::size_t total = audioFrames + 2 * std::size_t{audio.paddingFrames};
    audio.left.assign(total, 0.0);
    audio.right.assign(total, 0.0);
    for (std::size_t i = audio.paddingFrames; i < audio.paddingFrames + audioFrames; ++i)
    {
        audio.left[i] = 0.5;
        audio.right[i] = -0.5;
    }
    return audio;
}

// Runs `operation` once with each of its allocations refused in turn, on a
// fresh list each time, until it runs without meeting a refusal. `check`
// gets the list, whether a refusal fired and whether it escaped.
template <typename Setup, typename Operation, typename Check>
void refuseEachAllocationInTurn(Setup setup, Operation operation, Check check)
{
    // Starts true so that the first run, with skip 0, always happens.
    bool fired = true;
    // Each run moves the refusal one allocation further into the operation; the loop ends on the
    // first run whose refusal never fired, meaning the operation needed no more allocations than
    // skip.
    for (int skip = 0; fired; ++skip)
    {
        SCOPED_TRACE("refused allocation " + std::to_string(skip));
        // A fresh list per run keeps the partial effects of one refused run out of the next.
        LoopList list;
        auto context = setup(list);
        bool escaped = false;
        // Armed after setup, so only the operation's allocations are counted and refused.
        AllocationCounter::refuseOnceAbove(0, skip);
        try
        {
            operation(list, context);
        }
        catch (const std::bad_alloc&)
        {
            // An escaping bad_alloc is recorded and the check decides whether it is allowed; any
            // other exception propagates out of the test.
            escaped = true;
        }
        // Disarming before flush and check means their own allocations can never be refused; the
        // return value says whether this run's refusal was met.
        fired = AllocationCounter::disarmRefusal();
        // Flushes so that the snapshots show the state the operation left before the check
        // fingerprints it.
        list.flush();
        check(list, context, fired, escaped);
        // Stops after a fatal failure, such as an ASSERT inside expectConsistentList, instead of
        // repeating it for every later allocation.
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

struct InstallCase
{
    const char* name;
    // The list size fillTo builds, target included.
    std::size_t loops;
    // The target's buffer already holds exactly the padded import.
    bool targetFitsTheImport;
};

// Sweeps every allocation of an import for a target in a list with a free voice, in a full list,
// and in a full list whose target buffer already has the padded size.
TEST(LoopListAllocationFailure, AnImportFailingAnywhereLeavesTheTargetAndItsNeighbours)
{
    constexpr std::uint32_t kAudioFrames = 12000;
    const InstallCase cases[] = {
        {"a voice free", 2, false},
        {"every voice in use", 16, false},
        {"every voice in use, the target already the import's size", 16, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        struct Context
        {
            VoiceHandle target;
            std::uint8_t number = 0;
            ImportedLoopAudio audio;
            std::string before;
            std::optional<VoiceHandle> installed;
            std::string error;
        };
        refuseEachAllocationInTurn(
            [&](LoopList& list) {
                Context context;
                context.audio = decodedAudio(kAudioFrames);
                std::optional<VoiceHandle> fitting;
                if (c.targetFitsTheImport)
                    fitting = list.create(static_cast<double>(context.audio.left.size()) / kRate);
                context.target = list.fillTo(c.loops, fitting);
                // 0 stands for a target with no number; the success branch compares the installed
                // loop's number with this value.
                context.number = list.loops.loopNumberForHandle(context.target).value_or(0);
                // Taken after fillTo's flush, so it shows the settled list the failure branch must
                // see again.
                context.before = list.fingerprint();
                return context;
            },
            [](LoopList& list, Context& context) {
                // The audio is moved out, which is why setup builds new audio for each run.
                context.installed =
                    list.loops.installImportedAudio(context.target, std::move(context.audio), nullptr, context.error);
            },
            [&](LoopList& list, Context& context, bool fired, bool escaped) {
                // The installed handle can differ from the target; success is judged by the list
                // size and by the installed loop keeping the target's number.
                if (context.installed.has_value())
                {
                    EXPECT_EQ(list.loops.slots().size(), c.loops);
                    EXPECT_EQ(list.loops.loopNumberForHandle(*context.installed).value_or(0), context.number);
                    // The window takes effect in the next block.
                    list.controlStep();
                    list.renderBlock();
                    const auto window = list.engine.getLoopBoundaries(*context.installed);
                    // The window starts after the leading padding and spans just the audio: 12000
                    // / kRate seconds.
                    EXPECT_NEAR(window.startSeconds, LoopCollection::kPaddingSeconds, 1e-9);
                    EXPECT_NEAR(window.endSeconds - window.startSeconds, kAudioFrames / kRate, 1e-9);
                    return;
                }
                // A failure is accepted only if a refusal fired and was either thrown as bad_alloc
                // or reported in error; the list must then match its earlier fingerprint.
                EXPECT_TRUE(fired) << context.error;
                EXPECT_TRUE(escaped || !context.error.empty());
                EXPECT_EQ(list.fingerprint(), context.before) << context.error;
            });
    }
}

TEST(LoopListAllocationFailure, WithEveryVoiceInUseAnImportTheEngineRefusesLeavesTheTarget)
{
    for (const bool targetFitsTheImport : {false, true})
    {
        SCOPED_TRACE(targetFitsTheImport ? "the target already the import's size" : "a target of another size");
        LoopList list;
        // The source sample rate is NaN; the test expects the engine to reject the audio with
        // status code 1 and the list to stay as it was.
        ImportedLoopAudio audio = decodedAudio(12000, std::numeric_limits<double>::quiet_NaN());
        std::optional<VoiceHandle> fitting;
        // The two passes differ only in whether the target's buffer already has the padded size.
        if (targetFitsTheImport)
            fitting = list.create(static_cast<double>(audio.left.size()) / kRate);
        const VoiceHandle target = list.fillTo(16, fitting);
        const std::string before = list.fingerprint();
        std::string error;
        EXPECT_FALSE(list.loops.installImportedAudio(target, std::move(audio), nullptr, error).has_value());
        list.flush();
        EXPECT_EQ(error, "Engine rejected imported audio (status code 1)");
        EXPECT_EQ(list.fingerprint(), before);
    }
}

// Once the audio is decoded, putting it in place takes no memory: with every
// voice in use the target's voice is freed and taken again without any.
TEST(LoopListAllocationFailure, WithEveryVoiceInUseAnImportNeedsNoMemoryOnceDecoded)
{
    LoopList list;
    ImportedLoopAudio audio = decodedAudio(12000);
    const VoiceHandle target = list.fillTo(16);
    const auto number = list.loops.loopNumberForHandle(target);
    std::string error;
    // Every allocation during the install is refused; refusals end before ASSERT_TRUE so test
    // reporting can allocate.
    AllocationCounter::refuseAbove(0);
    const auto installed = list.loops.installImportedAudio(target, std::move(audio), nullptr, error);
    AllocationCounter::refuseNone();
    ASSERT_TRUE(installed.has_value()) << error;
    // The replacement keeps the target's loop number and the list keeps all 16 slots.
    EXPECT_EQ(list.loops.loopNumberForHandle(*installed), number);
    EXPECT_EQ(list.loops.slots().size(), 16u);
}

// With no memory even for the voice the target's replacement would take, the
// import is refused before the target goes.
TEST(LoopListAllocationFailure, WithEveryVoiceInUseAndNoMemoryForAFreshVoiceTheTargetStays)
{
    LoopList list;
    ImportedLoopAudio audio = decodedAudio(12000);
    list.fillTo(16);
    // A loop freed and made again with memory refused uses up the spare voice.
    const VoiceHandle second = list.loops.slots()[1].handle;
    // The deletion runs with every allocation refused.
    AllocationCounter::refuseAbove(0);
    ASSERT_TRUE(list.loops.deleteLoop(second));
    AllocationCounter::refuseNone();
    list.create(0.5);
    // Refills to 16 after the loop created just above, and takes the last slot as the target.
    const VoiceHandle target = list.fillTo(16);
    const std::string before = list.fingerprint();

    std::string error;
    // Refuses only the first allocation of the install; disarmRefusal then has to confirm that it
    // was met.
    AllocationCounter::refuseOnceAbove(0, 0);
    const auto installed = list.loops.installImportedAudio(target, std::move(audio), nullptr, error);
    EXPECT_TRUE(AllocationCounter::disarmRefusal());
    list.flush();
    EXPECT_FALSE(installed.has_value());
    // The error names the refused memory, and the fingerprint shows the target was not removed.
    EXPECT_EQ(error, "Not enough memory to import audio file");
    EXPECT_EQ(list.fingerprint(), before);
}

// Sweeps every allocation of duplicating the last loop, in a list with two loops and in a list of
// sixteen.
TEST(LoopListAllocationFailure, ADuplicateFailingAnywhereLeavesTheSource)
{
    for (const std::size_t count : {std::size_t{2}, std::size_t{16}})
    {
        SCOPED_TRACE(std::to_string(count) + " loops");
        struct Context
        {
            std::string before;
            std::optional<VoiceHandle> copy;
            std::string error;
        };
        refuseEachAllocationInTurn(
            [&](LoopList& list) {
                list.fillTo(count);
                return Context{list.fingerprint(), {}, {}};
            },
            [](LoopList& list, Context& context) {
                // The last slot is the loop that fillTo set playing with routing.
                context.copy = list.loops.duplicateLoop(list.loops.slots().back().handle, context.error);
            },
            [&](LoopList& list, Context& context, bool fired, bool escaped) {
                if (context.copy.has_value())
                {
                    EXPECT_EQ(list.loops.slots().size(), count + 1);
                    EXPECT_TRUE(context.error.empty()) << context.error;
                    return;
                }
                // With 16 loops a failure is accepted when a bad_alloc escaped or the error is
                // no-free-loop-number, so it need not come from a refusal; with 2 loops a refusal
                // must have fired and been thrown or reported.
                if (count == 16)
                    EXPECT_TRUE(escaped || context.error == "no-free-loop-number") << context.error;
                else
                    EXPECT_TRUE(fired && (escaped || !context.error.empty())) << context.error;
                // The source and its neighbours are as they were, apart from the copy that did not come.
                EXPECT_EQ(list.fingerprint(), context.before) << context.error;
            });
    }
}

// Every loop in the list is a live engine loop with its preset's settings, under its own number.
void expectConsistentList(const LoopList& list, double presetLoopSeconds)
{
    // Collects loop numbers so a repeated number fails the insert below.
    std::set<int> numbers;
    for (const auto& slot : list.loops.slots())
    {
        // The status reports whether the engine still knows the handle as a loop.
        EXPECT_TRUE(list.engine.getLoopBoundaries(slot.handle).status.ok()) << int(slot.loopNumber);
        const LoopUiSnapshot* settings = list.snapshots.loopSnapshot(slot.handle);
        // In this void helper a fatal failure only returns from the helper;
        // refuseEachAllocationInTurn then sees HasFatalFailure and stops sweeping.
        ASSERT_NE(settings, nullptr) << int(slot.loopNumber);
        // Compared exactly, because the preset's length is expected to arrive unchanged.
        EXPECT_EQ(settings->loopLengthSeconds, presetLoopSeconds) << int(slot.loopNumber);
        EXPECT_TRUE(numbers.insert(slot.loopNumber).second) << int(slot.loopNumber);
    }
    // getLoopHandles and slots must list the same number of loops.
    EXPECT_EQ(list.loops.getLoopHandles().size(), list.loops.slots().size());
}

// Each of the 16 specs asks for a 0.25 s buffer and a 0.1 s loop starting at 0.
TEST(LoopListAllocationFailure, APresetReplacesEverySixteenLoopsAndAFailedLoopLeavesTheOthers)
{
    std::vector<PresetLoopSpec> specs(16);
    for (auto& spec : specs)
    {
        spec.allocationSeconds = 0.25;
        spec.params.loopStartSeconds = 0.0;
        spec.params.loopLengthSeconds = 0.1;
    }
    struct Context
    {
        bool replaced = false;
        std::string result;
    };
    refuseEachAllocationInTurn(
        [](LoopList& list) {
            list.fillTo(16);
            return Context{};
        },
        [&](LoopList& list, Context& context) {
            context.replaced = list.loops.replaceLoopsFromPreset(specs, context.result);
        },
        [&](LoopList& list, Context& context, bool fired, bool escaped) {
            // Every run, refused or not, must leave a consistent list in which every remaining
            // loop has the preset's 0.1 s length.
            expectConsistentList(list, 0.1);
            // With no refusal met, the preset must replace all 16 loops.
            if (!fired)
            {
                EXPECT_TRUE(context.replaced) << context.result;
                EXPECT_EQ(list.loops.slots().size(), 16u);
            }
            else if (!escaped && !context.replaced)
            {
                EXPECT_NE(context.result.find("]: failed to allocate loop (reason="), std::string::npos)
                    << context.result;
            }
        });

    // A seventeenth loop has no voice left, and says so.
    LoopList list;
    list.fillTo(16);
    specs.resize(17);
    std::string result;
    // With 17 specs and 16 voices, the call fails and the list stays at 16 slots.
    EXPECT_FALSE(list.loops.replaceLoopsFromPreset(specs, result));
    EXPECT_EQ(list.loops.slots().size(), 16u);
    // rfind with position 0 returns 0 only when the result starts with the prefix: loop[16], the
    // seventeenth spec, could not get a loop number.
    EXPECT_EQ(result.rfind("loop[16]: failed to allocate loop (reason=no-free-loop-number,", 0), 0u) << result;
}

} // namespace
} // namespace tolv::test
