// The host's parameters: what a host lists, and how its values reach the
// active control loop.

#include "ProcessorTestSupport.h"

#include "plugin/loops/LoopParamsDiff.h"
#include "plugin/parameters/HostParameterTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tolv::test
{
namespace
{
// One row per host parameter in plain units: identifier, display name, range, step, default and
// unit label.
struct ExpectedParameter
{
    const char* id;
    const char* name;
    float minimum, maximum, interval, defaultValue;
    const char* unit;
};

// Indices 28 to 42 (the input slots) are checked in a loop below.
const ExpectedParameter kExpected[] = {
    {"loop_pan", "Pan", -1, 1, 0.001f, 0, ""},
    {"loop_volume_db", "Volume", -160, 12, 0.01f, 0, "dB"},
    {"loop_start_seconds", "Start", 0, 60, 0.0001f, 0, "s"},
    {"loop_length_seconds", "Length", 0.005f, 60, 0.0001f, 60, "s"},
    {"loop_record_new", "Record New", 0, 1, 0.001f, 1, ""},
    {"loop_record_keep", "Record Keep", 0, 1, 0.001f, 1, ""},
    {"loop_reverb_send", "Reverb", 0, 1, 0.001f, 0, ""},
    {"loop_rate", "Rate", -4, 4, 0.0001f, 1, "x"},
    {"loop_tape_bias", "Tape Bias", -2, 2, 0.001f, 0, ""},
    {"loop_tape_gain", "Tape Gain", 0, 16, 0.001f, 0, ""},
    {"loop_bass_freq", "Bass Freq", 24, 60, 1, 36, ""},
    {"loop_bass_boost", "Bass Boost", 0, 24, 0.01f, 0, "dB"},
    {"loop_bass_q", "Bass Q", 0.25f, 4, 0.001f, 0.70710677f, ""},
    {"loop_post_lpf_hz", "Post LPF", 20, 18000, 0.1f, 18000, "Hz"},
    {"loop_post_lpf_q", "Post LPF Q", 0, 1, 0.001f, 0.70710677f, ""},
    // Its minimum means off, as a new loop's filter is.
    {"loop_post_hpf_hz", "Post HPF", 20, 18000, 0.1f, 20, "Hz"},
    {"loop_post_hpf_q", "Post HPF Q", 0, 1, 0.001f, 0.70710677f, ""},
    {"loop_note_attack", "Note Attack", 0, 20, 0.001f, 2, "s"},
    {"loop_note_decay", "Note Decay", 0, 20, 0.001f, 0.05f, "s"},
    {"loop_note_sustain", "Note Sustain", 0, 1, 0.001f, 1, ""},
    {"loop_note_release", "Note Release", 0, 20, 0.001f, 2, "s"},
    {"loop_note_start_percent", "Note Start %", 0, 100, 0.01f, 0, "%"},
    {"loop_fade_time_seconds", "Fade Time", 0, 10, 0.001f, 0.1f, "s"},
    {"loop_tape_stop_mode", "Tape Stop", 0, 3, 1, 0, ""},
    {"loop_daw_sync_enabled", "DAW Sync", 0, 1, 1, 0, ""},
    {"loop_midi_channel_mode", "MIDI CH", 0, 17, 1, 0, ""},
    {"loop_note_mode", "Note Mode", 0, 1, 1, 0, ""},
    {"loop_record_mode", "Record Mode", 0, 1, 1, 0, ""},
};

// These rows follow the 15 input slot parameters, at indices 43 to 46.
const ExpectedParameter kExpectedTail[] = {
    {"loop_reset_every_seconds", "Reset Every", 0, 60, 0.0001f, 0, "s"},
    {"loop_reset_to_percent", "Reset To", 0, 100, 0.01f, 0, "%"},
    {"loop_record_keep_freq", "Record Keep Freq", 0, 20000, 0.1f, 0, "Hz"},
    {"loop_input_live", "Input Live", 0, 100, 0.01f, 100, "%"},
};

juce::AudioParameterFloat& hostParameter(TOLVProcessor& processor, int index)
{
    // Each host parameter is expected to be a float parameter; the index is printed if the cast
    // gives null.
    auto* parameter = dynamic_cast<juce::AudioParameterFloat*>(processor.getParameters()[index]);
    EXPECT_NE(parameter, nullptr) << index;
    return *parameter;
}

// The parameter as a host holds it (JUCE hides these calls in the float type).
juce::AudioProcessorParameter& asHostSees(juce::AudioParameterFloat& parameter)
{
    // Returning the base reference sends calls through the normalised-value virtual interface
    // without copying the parameter.
    return parameter;
}

// What a host does: a normalised value, no clamping of its own.
void hostSets(TOLVProcessor& processor, int index, float plain)
{
    auto& parameter = hostParameter(processor, index);
    // The plain value is mapped to 0..1 through the parameter's own range and then given to the
    // notifying setter, as a host's automation would be.
    parameter.setValueNotifyingHost(parameter.getNormalisableRange().convertTo0to1(plain));
}

void expectParameter(TOLVProcessor& processor, int index, const ExpectedParameter& expected)
{
    SCOPED_TRACE(index);
    auto& parameter = hostParameter(processor, index);
    EXPECT_EQ(parameter.getParameterID(), expected.id);
    EXPECT_EQ(parameter.getName(100), expected.name);
    // Every parameter carries version hint 1.
    EXPECT_EQ(parameter.getVersionHint(), 1);
    EXPECT_EQ(parameter.getLabel(), expected.unit);
    const auto& range = parameter.getNormalisableRange();
    EXPECT_FLOAT_EQ(range.start, expected.minimum);
    EXPECT_FLOAT_EQ(range.end, expected.maximum);
    EXPECT_FLOAT_EQ(range.interval, expected.interval);
    // A skew of 1 means each range is linear.
    EXPECT_FLOAT_EQ(range.skew, 1.0f);
    // Both the normalised default mapped back and the current value must lie within half a step of
    // the table's default, for example within 0.0005 of 0.70710677 for Bass Q.
    EXPECT_NEAR(range.convertFrom0to1(asHostSees(parameter).getDefaultValue()), expected.defaultValue, expected.interval / 2);
    EXPECT_NEAR(parameter.get(), expected.defaultValue, expected.interval / 2);
    EXPECT_TRUE(parameter.isAutomatable());
}

// A processor whose first loop is the active control loop, primed.
struct HostAutomationFixture : ::testing::Test
{
    // processor is declared first so it exists when loop is initialised from its first loop; the
    // fields are initialised in declaration order.
    std::unique_ptr<TOLVProcessor> processor = makePreparedProcessor();
    VoiceHandle loop = processor->getLoops().front().handle;

    // One block after the selection primes the loop; a later test shows that a host change made
    // before the same block as a selection applies nothing.
    void SetUp() override
    {
        processor->setActiveControlLoop(loop);
        renderProcessorBlock(*processor, 64);
    }

    void block() { renderProcessorBlock(*processor, 64); }
    // Reads the engine's pan target rather than the control state, so it sees only what reached
    // the engine.
    double enginePan(VoiceHandle handle) { return processor->getEngine().getLoopSnapshot(handle).panTarget; }
};
} // namespace

TEST(HostParameters, TheTableAHostSees)
{
    auto processor = makePreparedProcessor();
    // The three loops below cover 28 + 15 + 4 = 47 indices.
    ASSERT_EQ(processor->getParameters().size(), kHostLoopAutomationParamCount);
    for (int i = 0; i < 28; ++i)
        expectParameter(*processor, i, kExpected[i]);
    for (int slot = 1; slot <= 15; ++slot)
    {
        const std::string id = "loop_input_slot_" + std::to_string(slot);
        const std::string name = "Input Loop " + std::to_string(slot);
        // Slot s sits at index 27 + s, so slot 1 is index 28 and slot 15 is index 42.
        expectParameter(*processor, 27 + slot, {id.c_str(), name.c_str(), 0, 100, 0.01f, 0, "%"});
    }
    for (int i = 0; i < 4; ++i)
        expectParameter(*processor, 43 + i, kExpectedTail[i]);
}

TEST(HostParameters, ValueTextsCarryUnitsAndReadBack)
{
    auto processor = makePreparedProcessor();
    struct Case
    {
        int index;
        float plain;
        const char* text;
    };
    // Volume at its minimum reads "-inf dB"; Post HPF at its 20 Hz minimum reads "Off" and shows
    // Hz above it; DAW Sync shows On or Off; Input Live shows a percent; Bass Freq at index 10
    // shows a bare number with no unit.
    const Case cases[] = {
        {1, -6.0f, "-6.00 dB"}, {1, -160.0f, "-inf dB"}, {2, 12.5f, "12.5000 s"},   {15, 20.0f, "Off"},
        {15, 120.0f, "120.0 Hz"}, {24, 1.0f, "On"},        {24, 0.0f, "Off"},          {46, 50.0f, "50.00 %"},
        {10, 48.0f, "48"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.index);
        auto& parameter = hostParameter(*processor, c.index);
        const float normalised = parameter.getNormalisableRange().convertTo0to1(c.plain);
        EXPECT_EQ(asHostSees(parameter).getText(normalised, 100), c.text);
        // Parsing the text back must give the same normalised value to within 1e-4.
        EXPECT_NEAR(asHostSees(parameter).getValueForText(c.text), normalised, 1e-4f);
    }
}

TEST_F(HostAutomationFixture, AHostChangeReachesTheActiveLoopOnceAndEditsWinAfterwards)
{
    hostSets(*processor, kHostPan, 0.5f);
    block();
    EXPECT_NEAR(enginePan(loop), 0.5, 1e-6);
    // The flush comes before the runtime control state or the UI snapshot is read.
    processor->flushControlStateForSerializationOrSuspendedMutation();
    EXPECT_NEAR(processor->getRuntimeLoopControlState(loop)->pan, 0.5, 1e-6);
    EXPECT_NEAR(processor->getLoopUiSnapshot(loop)->pan, 0.5, 1e-6);

    // The editor moves the loop; the host's unchanged value is not applied again.
    ImportLoopParams edited = importLoopParamsFromSnapshot(*processor->getLoopUiSnapshot(loop));
    edited.pan = -0.25;
    setLoopSettings(*processor, loop, edited);
    // Four blocks with the host still at 0.5 show that this value is not applied over the edit.
    for (int i = 0; i < 4; ++i)
        block();
    EXPECT_NEAR(enginePan(loop), -0.25, 1e-6);

    // A new host value then wins over the edit.
    hostSets(*processor, kHostPan, 0.75f);
    block();
    EXPECT_NEAR(enginePan(loop), 0.75, 1e-6);
}

// Most blocks no host value moves and the look is cut short; a change to any
// one parameter after such blocks still reaches the loop, whether it comes
// through the host's plain setValue (as a plug-in wrapper writes) or the
// notifying setter. (The window and the input slots have tests of their own
// below.)
TEST_F(HostAutomationFixture, AChangeToAnyOneParameterAfterIdleBlocksReachesTheLoop)
{
    auto loopParams = [&]
    {
        // Flushed each time so the returned params reflect the block just rendered.
        processor->flushControlStateForSerializationOrSuspendedMutation();
        return processor->getRuntimeLoopControlState(loop)->params();
    };
    for (int index = 0; index < kHostLoopAutomationParamCount; ++index)
    {
        // The window and the 15 input slots are skipped here.
        if (index == kHostLoopStart || index == kHostLoopLength ||
            (index >= kHostInputSlotFirstParam && index < kHostInputSlotFirstParam + 15))
            continue;
        SCOPED_TRACE(index);
        // Two idle blocks come before each change, which is the case this test is about.
        block();
        block();
        const ImportLoopParams before = loopParams();
        auto& parameter = hostParameter(*processor, index);
        const auto& range = parameter.getNormalisableRange();
        // The target is the range end, or the range start when the value already sits at the end,
        // so it always differs from the current value.
        const float plain = parameter.get() == range.end ? range.start : range.end;
        // Even indices go through the notifying setter and odd ones through the plain setValue.
        if (index % 2 == 0)
            hostSets(*processor, index, plain);
        else
            asHostSees(parameter).setValue(range.convertTo0to1(plain));
        block();
        // A non-zero result across all param words means at least one field moved.
        EXPECT_NE(changedParamValues(loopParams(), before, kAllParamWords), 0u);
    }
}

TEST_F(HostAutomationFixture, ConvertsDiscreteAndNoteValues)
{
    // Bass Freq 48 is read as a MIDI note: 440 × 2^((48 − 69) / 12) ≈ 130.8128 Hz, the value
    // checked below.
    hostSets(*processor, kHostBassFreq, 48.0f);
    hostSets(*processor, kHostTapeStopMode, 2.0f);
    hostSets(*processor, kHostDawSync, 1.0f);
    // -160 dB, the range minimum, is stored as -160, and the engine's target must be at or below
    // it.
    hostSets(*processor, kHostVolumeDb, -160.0f);
    block();
    processor->flushControlStateForSerializationOrSuspendedMutation();
    const auto state = processor->getRuntimeLoopControlState(loop);
    ASSERT_TRUE(state.has_value());
    EXPECT_NEAR(state->tapeBassFrequency, 130.8127826502993, 1e-9);
    EXPECT_EQ(state->tapeStopMode, 2);
    EXPECT_TRUE(state->dawSyncEnabled);
    EXPECT_EQ(state->volumeDb, -160.0);
    EXPECT_LE(processor->getEngine().getLoopSnapshot(loop).volumeDbTarget, -160.0);
}

TEST_F(HostAutomationFixture, ResetToDefaultLeavesTheHighPassBypassedAsInANewLoop)
{
    auto& engine = processor->getEngine();
    // A new loop's high-pass cutoff equals the default in ImportLoopParams.
    const double fresh = engine.getPostHighpassCutoffHz(loop).value;
    EXPECT_EQ(fresh, ImportLoopParams{}.postHighpassFrequencyHz);

    hostSets(*processor, kHostPostHpfHz, 1000.0f);
    block();
    EXPECT_NEAR(engine.getPostHighpassCutoffHz(loop).value, 1000.0, 1e-3);

    auto& parameter = hostParameter(*processor, kHostPostHpfHz);
    // Setting the normalised default, 20 Hz and so off, returns the engine to that fresh cutoff
    // exactly.
    parameter.setValueNotifyingHost(asHostSees(parameter).getDefaultValue());
    block();
    EXPECT_EQ(engine.getPostHighpassCutoffHz(loop).value, fresh);

    // Just above the minimum the filter runs.
    hostSets(*processor, kHostPostHpfHz, 20.1f);
    block();
    EXPECT_NEAR(engine.getPostHighpassCutoffHz(loop).value, 20.1, 1e-3);
}

TEST_F(HostAutomationFixture, AnotherLoopSelectedIsPrimedBeforeItTakesHostValues)
{
    hostSets(*processor, kHostPan, 0.5f);
    block();
    const auto second = processor->createLoop();
    ASSERT_TRUE(second.has_value());
    block();
    // The new loop keeps pan 0 although the host's pan is 0.5.
    EXPECT_NEAR(enginePan(*second), 0.0, 1e-9);

    // Selected, and the host moves in the same block: nothing is applied.
    processor->setActiveControlLoop(*second);
    hostSets(*processor, kHostPan, -0.5f);
    block();
    EXPECT_NEAR(enginePan(*second), 0.0, 1e-9);
    EXPECT_NEAR(enginePan(loop), 0.5, 1e-6);

    // The next change goes to the new loop only.
    hostSets(*processor, kHostPan, 0.25f);
    block();
    EXPECT_NEAR(enginePan(*second), 0.25, 1e-6);
    EXPECT_NEAR(enginePan(loop), 0.5, 1e-6);
}

TEST_F(HostAutomationFixture, NoActiveLoopAppliesNothing)
{
    // With no active loop, a host change reaches no loop.
    processor->setActiveControlLoop(std::nullopt);
    block();
    hostSets(*processor, kHostPan, 0.5f);
    block();
    EXPECT_NEAR(enginePan(loop), 0.0, 1e-9);
}

TEST_F(HostAutomationFixture, OneStepOfTheFinestParametersIsAChange)
{
    auto& engine = processor->getEngine();
    // The engine keeps windows in whole frames.
    constexpr double kHalfFrame = 0.5 / 48000.0;
    struct Case
    {
        float from, to;
    };
    // The length is set to 5 s first and stays there while the start moves.
    hostSets(*processor, kHostLoopLength, 5.0f);
    block();
    // A step of 0.0001 at these values measures just below or above 0.0001 in float.
    for (const Case c : {Case{20.0f, 20.0001f}, Case{2.5f, 2.5001f}, Case{40.0f, 40.0001f}})
    {
        SCOPED_TRACE(c.to);
        hostSets(*processor, kHostLoopStart, c.from);
        block();
        hostSets(*processor, kHostLoopStart, c.to);
        // Two blocks are rendered before the boundaries are read.
        block();
        block();
        EXPECT_NEAR(engine.getLoopBoundaries(loop).startSeconds, c.to, kHalfFrame);
    }
    // Parameters snap to their step: a move of less than half a step is no move.
    const float before = hostParameter(*processor, kHostLoopStart).get();
    // 0.00004 is under half of the 0.0001 step, so it snaps back to the previous value and the
    // window does not move.
    hostSets(*processor, kHostLoopStart, before + 0.00004f);
    block();
    EXPECT_NEAR(engine.getLoopBoundaries(loop).startSeconds, before, kHalfFrame);
}

TEST_F(HostAutomationFixture, StartAndLengthInOneBlockMoveTheWindowOnce)
{
    // Both values are set before one block, and the window then reads 20 s to 25 s.
    hostSets(*processor, kHostLoopStart, 20.0f);
    hostSets(*processor, kHostLoopLength, 5.0f);
    block();
    block();
    const auto window = processor->getEngine().getLoopBoundaries(loop);
    EXPECT_NEAR(window.startSeconds, 20.0, 1e-9);
    EXPECT_NEAR(window.endSeconds, 25.0, 1e-9);
}

TEST_F(HostAutomationFixture, AWindowMovedEveryBlockKeepsTheLoopPlaying)
{
    auto& slot = const_cast<LoopSlot&>(processor->getLoops().front());
    for (std::size_t i = 0; i < slot.bufferLeft.size(); ++i)
        slot.bufferLeft[i] = slot.bufferRight[i] = 0.3 * std::sin(0.01 * static_cast<double>(i));
    ASSERT_TRUE(processor->getEngine().commandLoop(loop, Engine::LoopCommand::Play).ok());
    // More blocks than the engine keeps events for, as a host's automation lane does.
    juce::AudioBuffer<float> last;
    double positionBefore = 0.0;
    for (int b = 0; b < 3000; ++b)
    {
        // Start and length alternate so the end stays at 60 s: 10.0003 + 49.9997 and 10.0006 +
        // 49.9994 both sum to 60.
        hostSets(*processor, kHostLoopStart, b % 2 == 0 ? 10.0003f : 10.0006f);
        hostSets(*processor, kHostLoopLength, b % 2 == 0 ? 49.9997f : 49.9994f);
        // The position is taken at block 2990, so the last 10 blocks of 64 frames must move it
        // more than 0.01 s.
        if (b == 2990)
            positionBefore = processor->getEngine().getLoopSnapshot(loop).positionSeconds;
        last = renderProcessorBlock(*processor, 64);
    }
    EXPECT_GT(processor->getEngine().getLoopSnapshot(loop).positionSeconds, positionBefore + 0.01);
    // The final block must still be audible.
    EXPECT_GT(last.getMagnitude(0, 0, 64), 0.01f);
}

TEST_F(HostAutomationFixture, NonFiniteOrOutOfRangeHostValuesNeverReachTheEngine)
{
    auto& pan = asHostSees(hostParameter(*processor, kHostPan));
    hostSets(*processor, kHostPan, 0.5f);
    block();
    // Non-finite values go in through the plain setValue. After each block, the engine pan, the
    // stored host pan and every output sample must stay finite.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()})
    {
        pan.setValue(bad);
        const auto out = renderProcessorBlock(*processor, 64, 0.25f);
        EXPECT_TRUE(std::isfinite(enginePan(loop)));
        EXPECT_LE(std::abs(enginePan(loop)), 1.0);
        EXPECT_TRUE(std::isfinite(processor->getHostPanForAutomation()));
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < out.getNumSamples(); ++i)
                ASSERT_TRUE(std::isfinite(out.getSample(c, i)));
    }
    // Normalised 7 and -3 lie outside 0 to 1 and land on the pan range's ends, 1 and -1.
    pan.setValue(7.0f);
    block();
    EXPECT_NEAR(enginePan(loop), 1.0, 1e-6);
    pan.setValue(-3.0f);
    block();
    EXPECT_NEAR(enginePan(loop), -1.0, 1e-6);

    // The editor's setter clamps and drops non-finite values.
    processor->setHostLoopAutomationValue(kHostVolumeDb, 40.0f);
    EXPECT_EQ(processor->getHostVolumeDbForAutomation(), 12.0f);
    processor->setHostLoopAutomationValue(kHostVolumeDb, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(processor->getHostVolumeDbForAutomation(), 12.0f);
    // An index one past the last parameter reads 0.
    EXPECT_EQ(processor->getHostLoopAutomationValue(kHostLoopAutomationParamCount), 0.0f);
}

TEST_F(HostAutomationFixture, InputSlotsFollowTheRoutingSlotsSource)
{
    const auto second = processor->createLoop();
    ASSERT_TRUE(second.has_value());
    block();
    // Slot 1 of loop 1 is loop 2; slot 3 has no source and is ignored.
    hostSets(*processor, kHostInputSlotFirstParam, 40.0f);
    hostSets(*processor, kHostInputSlotFirstParam + 2, 70.0f);
    block();
    processor->flushControlStateForSerializationOrSuspendedMutation();
    const auto state = processor->getRuntimeLoopControlState(loop);
    ASSERT_TRUE(state.has_value());
    EXPECT_NEAR(state->loopInputPercentByLoopNumber[1], 40.0, 1e-4);
    // Indices 2 to 15 must stay at 0.
    for (int n = 2; n < 16; ++n)
        EXPECT_EQ(state->loopInputPercentByLoopNumber[n], 0.0) << n;
}

} // namespace tolv::test
