/*
 * Loads the built TOLV plug-in as VST3 and as LV2 through PluginHost and checks it as a host
 * would: buses, editor, finite and block-size-independent output, state round trips,
 * allocation-free processing and parameter handling. A global gtest environment holds the JUCE
 * initialiser and one shared PluginHost for the whole run. Most tests run once per format through
 * PluginHostTest's parameter. Session tests build a saved chunk by hand and wrap it the way JUCE's
 * VST3 host stores state. Layout tests use VST3 alone.
 */
#include "PluginHost.h"
#include "AllocationCounter.h"
#include "ZeroCrossingPitch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tolv::test
{
namespace
{

class PluginHostEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // The initialiser is created first and released last in TearDown, because the host and its
        // plug-ins need JUCE running.
        juceInitialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        host = std::make_unique<PluginHost>();
    }

    void TearDown() override
    {
        host.reset();
        juceInitialiser.reset();
    }

    static PluginHost& pluginHost() { return *host; }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juceInitialiser;
    // Static so that tests can reach the single host through pluginHost(), which is only valid
    // between SetUp and TearDown.
    static inline std::unique_ptr<PluginHost> host;
};

// gtest takes ownership of the environment and runs its SetUp before any test.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new PluginHostEnvironment);

// Tests that sweep these rates load a fresh instance for each rate.
constexpr double kSampleRates[] = {44100.0, 48000.0, 96000.0};

class PluginHostTest : public ::testing::TestWithParam<PluginFormat>
{
protected:
    // A plug-in prepared for every block size the tests use.
    std::unique_ptr<juce::AudioPluginInstance> loadPrepared(double sampleRate = 48000.0)
    {
        // Built and prepared for kMaxHostBlockSize, so every block size the tests render fits. A
        // null result is passed on for the test to assert.
        auto plugin = PluginHostEnvironment::pluginHost().load(GetParam(), sampleRate, kMaxHostBlockSize);
        if (plugin != nullptr)
            plugin->prepareToPlay(sampleRate, kMaxHostBlockSize);
        return plugin;
    }

    // The loop parameters, without what a wrapper adds
    // (VST3's MIDI controller stand-ins, which hosts cannot automate, and bypass).
    static std::vector<juce::AudioProcessorParameter*> loopParameters(juce::AudioPluginInstance& plugin)
    {
        std::vector<juce::AudioProcessorParameter*> found;
        for (auto* parameter : plugin.getParameters())
            if (parameter->isAutomatable() && parameter != plugin.getBypassParameter() &&
                !parameter->isMetaParameter())
                found.push_back(parameter);
        return found;
    }

    // LV2 lists parameters in its own order: look them up by name.
    static juce::AudioProcessorParameter* named(const std::vector<juce::AudioProcessorParameter*>& parameters,
                                                const juce::String& name)
    {
        for (auto* parameter : parameters)
            if (parameter->getName(100) == name)
                return parameter;
        // Records a failure but still returns null, so callers assert before using the result.
        ADD_FAILURE() << "no parameter " << name;
        return nullptr;
    }

    // A few notes and controllers inside the input, so that the callback's
    // segmenting at MIDI events is exercised.
    static juce::MidiBuffer someMidi(int frames)
    {
        juce::MidiBuffer midi;
        // With 40000 frames, notes start at 37, 2148, 4259 and every 2111 frames after that. Each
        // note-off comes 500 frames later, and render never delivers one that falls past the
        // input.
        for (int position = 37; position < frames; position += 2111)
        {
            midi.addEvent(juce::MidiMessage::noteOn(1, 60, 0.8f), position);
            midi.addEvent(juce::MidiMessage::controllerEvent(1, 64, 0), position);
            midi.addEvent(juce::MidiMessage::noteOff(1, 60), position + 500);
        }
        return midi;
    }
};

TEST_P(PluginHostTest, LoadsAsTolvWithStereoBusesAndMidiInput)
{
    auto plugin = loadPrepared();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->getName(), "TOLV");
    EXPECT_EQ(plugin->getTotalNumInputChannels(), 2);
    EXPECT_EQ(plugin->getTotalNumOutputChannels(), 2);
    EXPECT_TRUE(plugin->acceptsMidi());
}

TEST_P(PluginHostTest, OpensAndClosesRepeatedly)
{
    const auto input = noise(2, 3000, 1);
    for (int round = 0; round < 5; ++round)
    {
        auto plugin = loadPrepared();
        ASSERT_NE(plugin, nullptr) << "round " << round;
        // 512 frames per block is within the prepared maximum.
        EXPECT_TRUE(allFinite(render(*plugin, input, {512}).output));
        plugin->releaseResources();
    }
}

TEST_P(PluginHostTest, OpensItsOwnEditorAtASaneSize)
{
    // JUCE's LV2 host embeds every plug-in UI in an X window (XEmbed) and
    // crashes without a display; these tests run headless.
    if (GetParam() == PluginFormat::Lv2)
        GTEST_SKIP() << "the LV2 host needs an X display to show a UI";
    auto plugin = loadPrepared();
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(plugin->hasEditor());
    std::unique_ptr<juce::AudioProcessorEditor> editor(plugin->createEditor());
    ASSERT_NE(editor, nullptr);
    // The editor must measure between 200 and 4096 pixels each way.
    EXPECT_GE(editor->getWidth(), 200);
    EXPECT_GE(editor->getHeight(), 200);
    EXPECT_LE(editor->getWidth(), 4096);
    EXPECT_LE(editor->getHeight(), 4096);
    // Audio keeps running with the editor open.
    EXPECT_TRUE(allFinite(render(*plugin, noise(2, 2048, 3), {256}).output));
    editor.reset();
}

TEST_P(PluginHostTest, OutputIsFiniteAtEveryRateAndBlockSize)
{
    for (double sampleRate : kSampleRates)
    {
        auto plugin = loadPrepared(sampleRate);
        ASSERT_NE(plugin, nullptr);
        // Twenty-four random sizes from seed 7 follow the fixed sizes; each rate gets one second
        // of noise.
        const auto sizes = blockSizesWithRandom(7, 24, kMaxHostBlockSize);
        const auto input = noise(2, static_cast<int>(sampleRate), 2);
        EXPECT_TRUE(allFinite(render(*plugin, input, sizes, someMidi(input.getNumSamples())).output))
            << "at " << sampleRate << " Hz";
    }
}

// Segmenting at MIDI events and at the engine's maximum block must not show:
// the same input gives the same output sample for sample at any block size.
TEST_P(PluginHostTest, OutputDoesNotDependOnBlockSize)
{
    const auto input = noise(2, 40000, 3);
    const auto midi = someMidi(input.getNumSamples());
    // Each blocking is rendered by a fresh instance, so every run starts from the same state; the
    // {64} run is the reference.
    const std::vector<std::vector<int>> blockings{
        {64}, {1}, {1000}, {1024}, {2048}, {4096}, blockSizesWithRandom(11, 40, kMaxHostBlockSize)};

    auto reference = loadPrepared();
    ASSERT_NE(reference, nullptr);
    const auto expected = render(*reference, input, blockings.front(), midi).output;
    for (size_t i = 1; i < blockings.size(); ++i)
    {
        auto plugin = loadPrepared();
        ASSERT_NE(plugin, nullptr);
        // -1 means every sample is equal bit for bit.
        EXPECT_EQ(firstDifference(render(*plugin, input, blockings[i], midi).output, expected), -1)
            << "blocking " << i << " (first size " << blockings[i].front() << ")";
    }
}

// Sets loop 3's pan to -0.5, so that the saved state can later be searched for that text.
constexpr const char* kPannedLoopJson = R"({"schemaVersion": 5, "loops": [{"loopNumber": 3, "pan": -0.5}]})";

// A saved session as a host would hand it back: one loop of a 440 Hz tone
// (numbered 3, its window inside the audio: 132 whole cycles) with the given
// settings, playing unless told otherwise.
juce::MemoryBlock craftedSessionChunk(std::vector<float>& samples, const char* loopsJson = kPannedLoopJson,
                                      bool playing = true)
{
    // Half a second at 48 kHz.
    constexpr int frames = 24000;
    samples.resize(2 * frames);
    for (int i = 0; i < frames; ++i)
    {
        // Amplitude 0.5. The right channel is the left negated, and samples are interleaved left
        // then right.
        const auto value = static_cast<float>(0.5 * std::sin(2.0 * juce::MathConstants<double>::pi * 440.0 * i / 48000.0));
        samples[static_cast<std::size_t>(2 * i)] = value;
        samples[static_cast<std::size_t>(2 * i + 1)] = -value;
    }
    juce::MemoryOutputStream out;
    // The chunk is a fixed tag, an integer, three length-prefixed JSON texts of which only the
    // first carries loops, then an integer, eight record fields, a playing byte and the
    // interleaved samples.
    out.write("TOLVSTV2", 8);
    out.writeInt(4);
    for (const char* text : {loopsJson, "{}", "{}"})
    {
        out.writeInt(static_cast<int>(std::strlen(text)));
        out.write(text, std::strlen(text));
    }
    out.writeInt(1);
    // 4800 and 19200 bound the window: 14400 frames, or 0.3 s at 48 kHz, which holds 132 whole
    // cycles of 440 Hz. frames appears twice as 24000, and 3 is the loop number.
    for (const int field : {frames, 48000, 48000, 4800, 19200, 0, frames, 3})
        out.writeInt(field);
    out.writeByte(playing ? 1 : 0);
    // Writes the raw floats exactly as they lie in memory; the test later finds these same bytes
    // in the saved state.
    out.write(samples.data(), samples.size() * sizeof(float));
    return out.getMemoryBlock();
}

// JUCE's VST3 host keeps the plug-in's own chunk base64-encoded in an XML element.
juce::MemoryBlock wrapForVst3Host(const juce::MemoryBlock& chunk)
{
    juce::XmlElement state("VST3PluginState");
    // Base64 text inside an IComponent child, which is the shape unwrapFromVst3Host reads back.
    state.createNewChildElement("IComponent")->addTextElement(chunk.toBase64Encoding());
    juce::MemoryBlock wrapped;
    juce::AudioProcessor::copyXmlToBinary(state, wrapped);
    return wrapped;
}

juce::MemoryBlock unwrapFromVst3Host(const juce::MemoryBlock& wrapped)
{
    juce::MemoryBlock chunk;
    // Any missing layer leaves the result empty, and an empty result then fails the comparisons
    // that use it.
    if (const auto state = juce::AudioProcessor::getXmlFromBinary(wrapped.getData(), static_cast<int>(wrapped.getSize())))
        if (const auto* component = state->getChildByName("IComponent"))
            chunk.fromBase64Encoding(component->getAllSubText());
    return chunk;
}

TEST_P(PluginHostTest, StateRoundTripsANonEmptySession)
{
    if (GetParam() != PluginFormat::Vst3)
        GTEST_SKIP() << "a crafted chunk is handed over in the VST3 host's own wrapping only";
    std::vector<float> samples;
    const juce::MemoryBlock crafted = wrapForVst3Host(craftedSessionChunk(samples));
    auto original = loadPrepared();
    ASSERT_NE(original, nullptr);
    original->setStateInformation(crafted.getData(), static_cast<int>(crafted.getSize()));
    const auto played = render(*original, juce::AudioBuffer<float>(2, 5000), {256});
    // A playing loop at amplitude 0.5 must drive the left channel above 0.1 within 5000 frames.
    EXPECT_GT(played.output.getMagnitude(0, 0, 5000), 0.1f); // the restored loop plays
    juce::MemoryBlock wrappedSave;
    original->getStateInformation(wrappedSave);
    const juce::MemoryBlock saved = unwrapFromVst3Host(wrappedSave);
    // The save must at least hold the 24000 stereo frames of audio, which come to 192000 bytes.
    ASSERT_GT(saved.getSize(), samples.size() * sizeof(float));
    const std::string savedText(static_cast<const char*>(saved.getData()), saved.getSize());
    // The JSON is searched as plain text, so this check depends on its exact spacing.
    EXPECT_NE(savedText.find("\"pan\": -0.5"), std::string::npos);
    EXPECT_NE(std::search(static_cast<const char*>(saved.getData()),
                          static_cast<const char*>(saved.getData()) + saved.getSize(),
                          reinterpret_cast<const char*>(samples.data()),
                          reinterpret_cast<const char*>(samples.data() + samples.size())),
              static_cast<const char*>(saved.getData()) + saved.getSize())
        << "the loop's audio is saved as it was restored";
    juce::MemoryOutputStream record; // window, recorded span, number and the playing flag
    for (const int field : {4800, 19200, 0, 24000, 3})
        record.writeInt(field);
    record.writeByte(1);
    EXPECT_NE(savedText.find(std::string(static_cast<const char*>(record.getData()), record.getDataSize())),
              std::string::npos);

    auto restored = loadPrepared();
    ASSERT_NE(restored, nullptr);
    // Restoring the saved bytes and saving again must reproduce them exactly.
    restored->setStateInformation(wrappedSave.getData(), static_cast<int>(wrappedSave.getSize()));
    juce::MemoryBlock resaved;
    restored->getStateInformation(resaved);
    EXPECT_EQ(unwrapFromVst3Host(resaved), saved);

    // A truncated or garbled chunk changes nothing.
    for (const juce::MemoryBlock& bad : {juce::MemoryBlock(saved.getData(), saved.getSize() / 2),
                                         juce::MemoryBlock("TOLVSTV2", 8)})
    {
        // Half of the saved chunk, and the bare tag with nothing after it, must each be rejected.
        const juce::MemoryBlock wrappedBad = wrapForVst3Host(bad);
        restored->setStateInformation(wrappedBad.getData(), static_cast<int>(wrappedBad.getSize()));
    }
    juce::MemoryBlock afterBadChunks;
    restored->getStateInformation(afterBadChunks);
    // The state from before the bad chunks must survive unchanged.
    EXPECT_EQ(unwrapFromVst3Host(afterBadChunks), saved);
}

TEST_P(PluginHostTest, AMidiNotePlaysTheStoppedLoopAtItsPitch)
{
    if (GetParam() != PluginFormat::Vst3)
        GTEST_SKIP() << "a crafted chunk is handed over in the VST3 host's own wrapping only";
    std::vector<float> samples;
    // The loop is saved stopped and with zero attack, so any sound must come from the note and
    // reach full level at once.
    const juce::MemoryBlock crafted = wrapForVst3Host(craftedSessionChunk(
        samples, R"({"schemaVersion": 5, "loops": [{"loopNumber": 3, "midiChannelMode": 1, "noteAttackSeconds": 0}]})",
        false));
    auto plugin = loadPrepared();
    ASSERT_NE(plugin, nullptr);
    plugin->setStateInformation(crafted.getData(), static_cast<int>(crafted.getSize()));
    juce::AudioBuffer<float> silence(2, 24000);
    silence.clear();
    EXPECT_LT(render(*plugin, silence, {256}).output.getMagnitude(0, 0, 24000), 1e-4f) << "the stopped loop is silent";

    juce::MidiBuffer midi;
    // Note 72 at frame 1000; the expected pitch is 880 Hz, twice the loop's 440 Hz.
    midi.addEvent(juce::MidiMessage::noteOn(1, 72, 0.8f), 1000);
    const auto played = render(*plugin, silence, {256}, midi).output;
    // The magnitude over frames 0–999 must stay below 1e-4, which shows the note's position inside
    // its block is honoured.
    EXPECT_LT(played.getMagnitude(0, 0, 1000), 1e-4f) << "the note starts at its own sample";
    EXPECT_GT(played.getMagnitude(0, 1000, 4000), 0.1f);
    // The frequency is measured from frame 3000 onwards, well after the note starts; 1% of 880
    // allows ±8.8 Hz.
    EXPECT_NEAR(risingZeroCrossingFrequencyHz(played.getReadPointer(0), 3000, played.getNumSamples(), 48000.0), 880.0,
                880.0 * 0.01)
        << "an octave above the loop";
}

// Every format carries its state through the host: the default session survives a round trip.
TEST_P(PluginHostTest, StateRoundTrips)
{
    auto original = loadPrepared();
    ASSERT_NE(original, nullptr);
    // Renders before saving, so the saved state reflects an instance that has processed audio.
    render(*original, noise(2, 5000, 4), {256});
    juce::MemoryBlock saved;
    original->getStateInformation(saved);
    EXPECT_GT(saved.getSize(), 8u);

    auto restored = loadPrepared();
    ASSERT_NE(restored, nullptr);
    restored->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    juce::MemoryBlock resaved;
    restored->getStateInformation(resaved);
    // Compared byte for byte, so any lost or reordered field shows up.
    EXPECT_EQ(resaved, saved);
}

TEST_P(PluginHostTest, AudioThreadAllocatesNothingInSteadyState)
{
    // If the replacement were not the one plug-ins bind to, their allocations would go uncounted
    // and the zero below would prove nothing.
    ASSERT_TRUE(AllocationCounter::replacementIsGlobal());
    for (double sampleRate : kSampleRates)
    {
        auto plugin = loadPrepared(sampleRate);
        ASSERT_NE(plugin, nullptr);
        // Three maximum-size blocks, 12288 frames.
        const auto input = noise(2, 3 * kMaxHostBlockSize, 5);
        const auto midi = someMidi(input.getNumSamples());
        // The first pass may allocate once per size; only what follows counts.
        render(*plugin, input, kHostBlockSizes, midi);

        // Thirty random sizes from seed 13 follow the fixed sizes, rendered on the same instance
        // that was already warmed up.
        const auto steady = render(*plugin, input, blockSizesWithRandom(13, 30, kMaxHostBlockSize), midi);
        EXPECT_EQ(steady.allocations, 0) << "at " << sampleRate << " Hz";
    }
}

TEST_P(PluginHostTest, ReportsItsVersionAndANamedProgram)
{
    auto plugin = loadPrepared();
    ASSERT_NE(plugin, nullptr);
    // JUCE's LV2 host reads no version; the bundle's description carries it.
    if (GetParam() == PluginFormat::Vst3)
    {
        // TOLV_TEST_VERSION is defined by the build.
        EXPECT_EQ(plugin->getPluginDescription().version, TOLV_TEST_VERSION);
    }
    for (int i = 0; i < plugin->getNumPrograms(); ++i)
        EXPECT_FALSE(plugin->getProgramName(i).trim().isEmpty()) << i;
}

TEST_P(PluginHostTest, ListsTheLoopParametersWithNamesUnitsAndTexts)
{
    auto plugin = loadPrepared();
    ASSERT_NE(plugin, nullptr);
    const auto parameters = loopParameters(*plugin);
    // Forty-seven remain once the wrapper's own parameters are filtered out.
    ASSERT_EQ(parameters.size(), 47u);
    for (auto* parameter : parameters)
    {
        EXPECT_FALSE(parameter->getName(100).isEmpty());
        EXPECT_TRUE(parameter->isAutomatable());
        EXPECT_FALSE(parameter->getCurrentValueAsText().isEmpty()) << parameter->getName(100);
    }
    for (const char* name : {"Pan", "Volume", "Start", "Length", "Rate", "Input Loop 1", "Input Loop 15", "Input Live"})
        EXPECT_NE(named(parameters, name), nullptr);
    // An LV2 host formats plain values itself: units and texts travel by VST3.
    if (GetParam() == PluginFormat::Lv2)
        return;
    auto* volume = named(parameters, "Volume");
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->getLabel(), "dB");
    auto* highpass = named(parameters, "Post HPF");
    ASSERT_NE(highpass, nullptr);
    // The default value of Post HPF must read "Off".
    EXPECT_EQ(highpass->getText(highpass->getDefaultValue(), 100), "Off");
}

// The host moves parameters while the plug-in plays; values it cannot use are
// clamped or dropped, and the output stays finite.
TEST_P(PluginHostTest, HostMovesParametersIncludingNonFiniteAndOutOfRangeValues)
{
    auto plugin = loadPrepared();
    ASSERT_NE(plugin, nullptr);
    const auto parameters = loopParameters(*plugin);
    ASSERT_EQ(parameters.size(), 47u);
    auto* pan = named(parameters, "Pan");
    auto* volume = named(parameters, "Volume");
    ASSERT_TRUE(pan != nullptr && volume != nullptr);
    const auto input = noise(2, 512, 9);
    // Renders one block before any parameter moves.
    render(*plugin, input, {256});

    pan->setValueNotifyingHost(0.75f);
    volume->setValueNotifyingHost(0.5f);
    render(*plugin, input, {256});
    EXPECT_NEAR(pan->getValue(), 0.75f, 1e-6f);
    // A normalised 0.75 reads as 2·0.75−1 = 0.5, and the later 0.25 reads as -0.5. VST3 shows
    // three decimals; LV2 shows the host's own formatting.
    EXPECT_EQ(pan->getCurrentValueAsText(), GetParam() == PluginFormat::Vst3 ? "0.500" : "0.5");
    EXPECT_NEAR(volume->getValue(), 0.5f, 1e-6f);

    // JUCE's hosts keep what they were given; the plug-in must cope.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), 3.0f, -2.0f, std::numeric_limits<float>::infinity()})
    {
        for (auto* parameter : parameters)
            parameter->setValueNotifyingHost(bad);
        const auto out = render(*plugin, input, {64, 256});
        EXPECT_TRUE(allFinite(out.output)) << bad;
    }
    // And it still follows the host afterwards.
    pan->setValueNotifyingHost(0.25f);
    render(*plugin, input, {256});
    // The plug-in must follow ordinary values again after the bad ones.
    EXPECT_NEAR(pan->getValue(), 0.25f, 1e-6f);
    EXPECT_EQ(pan->getCurrentValueAsText(), GetParam() == PluginFormat::Vst3 ? "-0.500" : "-0.5");
}

// Each test name gets the suffix /VST3 or /LV2 from formatName.
INSTANTIATE_TEST_SUITE_P(Formats, PluginHostTest, ::testing::Values(PluginFormat::Vst3, PluginFormat::Lv2),
                         [](const auto& info) { return std::string(formatName(info.param)); });

// Layouts are negotiated through VST3; an LV2 bundle's ports fix its layout.
class PluginLayoutTest : public ::testing::Test
{
protected:
    static juce::AudioProcessor::BusesLayout layout(const juce::AudioChannelSet& input,
                                                    const juce::AudioChannelSet& output)
    {
        // One input bus and one output bus with the given channel sets.
        juce::AudioProcessor::BusesLayout result;
        result.inputBuses.add(input);
        result.outputBuses.add(output);
        return result;
    }
};

TEST_F(PluginLayoutTest, AcceptsMatchingMonoOrStereoOnly)
{
    using Set = juce::AudioChannelSet;
    // Loaded without prepareToPlay, because checking a layout does not need it.
    auto plugin = PluginHostEnvironment::pluginHost().load(PluginFormat::Vst3, 48000.0, 512);
    ASSERT_NE(plugin, nullptr);

    struct Case
    {
        Set input;
        Set output;
        bool supported;
    };
    const Case cases[] = {
        {Set::stereo(), Set::stereo(), true},
        {Set::mono(), Set::mono(), true},
        {Set::mono(), Set::stereo(), false},
        {Set::stereo(), Set::mono(), false},
        {Set::create5point1(), Set::create5point1(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plugin->checkBusesLayoutSupported(layout(c.input, c.output)), c.supported)
            << c.input.getDescription() << " -> " << c.output.getDescription();
}

TEST_F(PluginLayoutTest, RunsMonoAtEveryBlockSize)
{
    auto plugin = PluginHostEnvironment::pluginHost().load(PluginFormat::Vst3, 48000.0, kMaxHostBlockSize);
    ASSERT_NE(plugin, nullptr);
    // The layout is set before prepareToPlay, so the instance is prepared for one channel.
    ASSERT_TRUE(plugin->setBusesLayout(layout(juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono())));
    plugin->prepareToPlay(48000.0, kMaxHostBlockSize);
    EXPECT_EQ(plugin->getTotalNumOutputChannels(), 1);
    // Mono noise of 20000 frames, played in the fixed sizes followed by ten random ones.
    const auto output = render(*plugin, noise(1, 20000, 6), blockSizesWithRandom(17, 10, kMaxHostBlockSize));
    EXPECT_TRUE(allFinite(output.output));
}

} // namespace
} // namespace tolv::test
