/*
 * Tests the first-run step, in which a standalone processor imports the embedded flute into its
 * first loop and writes a JSON marker so later starts skip the import. Each test points
 * TOLV_SETTINGS_DIR at a fresh temporary folder and installs a logger that records lines.
 * Assertions check the loop's contents and window, the log lines and the marker file. Processors
 * are built with an explicit wrapper type, which is reset right away so the setting does not carry
 * over. TearDown restores the logger, the environment variable and JUCE's current wrapper type.
 */
#include "ProcessorTestSupport.h"

#include "plugin/EmbeddedResources.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolv::test
{
namespace
{

using WrapperType = juce::AudioProcessor::WrapperType;

constexpr double kRate = 48000.0;
// Frame count of the embedded flute recording, matching the length checked by the
// embedded-resources test.
constexpr int kFluteFrames = 1423755;
// An import pads the recording with this much silence in front.
constexpr int kImportOffsetFrames = 10 * 48000;

// Records logged lines under a mutex, so the processor may log from any thread while the test
// reads the lines.
class CapturedLog : public juce::Logger
{
public:
    bool contains(const juce::String& line) const
    {
        std::lock_guard<std::mutex> hold(mutex);
        return lines.contains(line);
    }
    int countStartingWith(const juce::String& prefix) const
    {
        std::lock_guard<std::mutex> hold(mutex);
        int count = 0;
        for (const auto& line : lines)
            count += line.startsWith(prefix) ? 1 : 0;
        return count;
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold(mutex);
        lines.clear();
    }

private:
    void logMessage(const juce::String& message) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        lines.add(message);
    }

    mutable std::mutex mutex;
    juce::StringArray lines;
};

// Each test gets an empty settings folder through "TOLV_SETTINGS_DIR" and a
// log of its own.
class FirstRunBootstrap : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // getNonexistentChildFile picks an unused name, so each test starts with an empty folder.
        settings = juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("tolv-settings", "");
        ASSERT_TRUE(settings.createDirectory().wasOk());
        ::setenv("TOLV_SETTINGS_DIR", settings.getFullPathName().toRawUTF8(), 1);
        juce::Logger::setCurrentLogger(&log);
    }

    void TearDown() override
    {
        juce::Logger::setCurrentLogger(nullptr);
        ::unsetenv("TOLV_SETTINGS_DIR");
        // One test sets this process-wide value, so it is cleared here for the tests that follow.
        juce::PluginHostType::jucePlugInClientCurrentWrapperType = juce::AudioProcessor::wrapperType_Undefined;
        settings.deleteRecursively();
    }

    // A processor as the given wrapper creates it.
    static std::unique_ptr<TOLVProcessor> construct(WrapperType type)
    {
        // JUCE reads this value while the processor is constructed, and the first-run decision
        // happens then.
        juce::AudioProcessor::setTypeOfNextNewPlugin(type);
        auto processor = std::make_unique<TOLVProcessor>();
        // The type sticks to the thread: later processors of other tests must not inherit it.
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        return processor;
    }

    juce::File marker() const { return settings.getChildFile("first_run_bootstrap.json"); }

    void writeMarker(const juce::String& text) const { ASSERT_TRUE(marker().replaceWithText(text)); }

    // Decodes the embedded flute and keeps the left channel, for comparison with the loop buffer.
    static std::vector<float> fluteLeftChannel()
    {
        int size = 0;
        const char* data = loadBinaryResourceByOriginalFilename("flute.wav", size);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader(
            wav.createReaderFor(new juce::MemoryInputStream(data, static_cast<size_t>(size), false), true));
        juce::AudioBuffer<float> audio(2, kFluteFrames);
        reader->read(&audio, 0, kFluteFrames, 0, true, true);
        return {audio.getReadPointer(0), audio.getReadPointer(0) + kFluteFrames};
    }

    // The first loop holds the flute, stopped at the start of the window [15 s, 25 s].
    static void expectFluteInFirstLoop(TOLVProcessor& processor)
    {
        // The engine's queries show a window set outside the audio after the next block.
        renderProcessorBlock(processor, 64);
        ASSERT_EQ(processor.getLoops().size(), 1u);
        const auto& loop = processor.getLoops().front();
        EXPECT_EQ(loop.loopNumber, 1);
        const auto flute = fluteLeftChannel();
        ASSERT_GE(loop.bufferLeft.size(), static_cast<size_t>(kImportOffsetFrames + kFluteFrames));
        // Every 997th frame of the flute is compared with the loop buffer, starting 480000 frames
        // in.
        for (int i = 0; i < kFluteFrames; i += 997)
            ASSERT_NEAR(loop.bufferLeft[kImportOffsetFrames + i], flute[i], 1e-6) << "frame " << i;
        const auto window = processor.getEngine().getLoopBoundaries(loop.handle);
        ASSERT_TRUE(window.status.ok());
        // The window runs from 5 s to 15 s of the flute itself, past the 10 s of padding.
        EXPECT_NEAR(window.startSeconds, 15.0, 1e-9);
        EXPECT_NEAR(window.endSeconds, 25.0, 1e-9);
        const auto snapshot = processor.getEngine().getLoopSnapshot(loop.handle);
        EXPECT_FALSE(snapshot.playbackEnabled);
        // Stopped, with the play position at the window start.
        EXPECT_NEAR(snapshot.positionSeconds, 15.0, 1e-6);
    }

    // The first loop as a fresh processor makes it: silent, 60 s from 10 s.
    static void expectEmptyFirstLoop(TOLVProcessor& processor)
    {
        renderProcessorBlock(processor, 64);
        ASSERT_EQ(processor.getLoops().size(), 1u);
        const auto& loop = processor.getLoops().front();
        // Every sample of the left buffer must be zero, so no audio was imported.
        EXPECT_TRUE(std::all_of(loop.bufferLeft.begin(), loop.bufferLeft.end(), [](double v) { return v == 0.0; }));
        const auto window = processor.getEngine().getLoopBoundaries(loop.handle);
        EXPECT_NEAR(window.startSeconds, 10.0, 1e-9);
        EXPECT_NEAR(window.endSeconds, 70.0, 1e-9);
    }

    bool markerSaysDone() const
    {
        // Done only if the file parses as an object whose default_flute_loaded is the boolean
        // true. A string or a missing key does not count.
        const auto parsed = juce::JSON::parse(marker().loadFileAsString());
        return parsed.isObject() && parsed.getProperty("default_flute_loaded", {}).isBool() &&
               static_cast<bool>(parsed.getProperty("default_flute_loaded", {}));
    }

    juce::File settings;
    CapturedLog log;
};

TEST_F(FirstRunBootstrap, TheFirstStandaloneStartImportsTheFluteOnceAndWritesTheMarker)
{
    {
        auto first = construct(juce::AudioProcessor::wrapperType_Standalone);
        // The import happens during construction, before the host prepares or plays anything.
        expectFluteInFirstLoop(*first);
        EXPECT_TRUE(log.contains("[TOLV] First-run embedded flute import loaded."));
        // The window stays once the host starts the audio.
        first->setRateAndBufferSizeDetails(kRate, 512);
        first->prepareToPlay(kRate, 512);
        for (int i = 0; i < 8; ++i)
            renderProcessorBlock(*first, 512);
        // The first processor is destroyed at the end of this scope, before the marker is read.
        expectFluteInFirstLoop(*first);
    }

    // One key, multi-line JSON with CR LF line ends.
    const auto text = marker().loadFileAsString();
    EXPECT_TRUE(text.contains("\r\n")) << text;
    const auto parsed = juce::JSON::parse(text);
    ASSERT_TRUE(parsed.isObject()) << text;
    EXPECT_EQ(parsed.getDynamicObject()->getProperties().size(), 1);
    EXPECT_TRUE(markerSaysDone()) << text;

    log.clear();
    // With the marker now saying done, a second standalone start imports nothing and keeps the
    // default loop.
    auto second = construct(juce::AudioProcessor::wrapperType_Standalone);
    EXPECT_TRUE(log.contains("[TOLV] First-run embedded flute import skipped (already completed)."));
    expectEmptyFirstLoop(*second);
}

TEST_F(FirstRunBootstrap, PlugInBuildsNeverImport)
{
    struct Case
    {
        WrapperType instance;
        const char* expectedLine;
    };
    const Case cases[] = {
        {juce::AudioProcessor::wrapperType_VST3, "wrapper=vst3 resolved_wrapper=vst3"},
        {juce::AudioProcessor::wrapperType_LV2, "wrapper=lv2 resolved_wrapper=lv2"},
        {juce::AudioProcessor::wrapperType_AudioUnit, "wrapper=au resolved_wrapper=au"},
        // In a test binary no wrapper announces itself.
        {juce::AudioProcessor::wrapperType_Undefined, "wrapper=undefined resolved_wrapper=undefined"},
    };
    // Each wrapper type logs its own skip line with the requested and resolved wrapper. It writes
    // no marker and leaves the default loop in place.
    for (const auto& c : cases)
    {
        log.clear();
        auto processor = construct(c.instance);
        EXPECT_TRUE(log.contains(
            juce::String("[TOLV] First-run embedded flute import skipped by startup policy. ") + c.expectedLine))
            << c.expectedLine;
        expectEmptyFirstLoop(*processor);
        EXPECT_FALSE(marker().exists()) << c.expectedLine;
    }
}

TEST_F(FirstRunBootstrap, AnUndefinedInstanceFollowsTheRunningBuild)
{
    // The running build's wrapper type is used when the instance's own type is Undefined. Here
    // that makes the processor act as a standalone.
    juce::PluginHostType::jucePlugInClientCurrentWrapperType = juce::AudioProcessor::wrapperType_Standalone;
    auto processor = construct(juce::AudioProcessor::wrapperType_Undefined);
    EXPECT_EQ(processor->resolvedWrapperTypeForStartupPolicy(), juce::AudioProcessor::wrapperType_Standalone);
    expectFluteInFirstLoop(*processor);
}

TEST_F(FirstRunBootstrap, AnUnreadableOrUnfinishedMarkerCountsAsAbsent)
{
    struct Case
    {
        const char* marker;
        // The marker check's complaint, if any.
        const char* expectedLine;
    };
    const Case cases[] = {
        {"", "[TOLV] First-run bootstrap marker invalid JSON; will retry import."},
        {"{\"default_flute_loaded\": tr", "[TOLV] First-run bootstrap marker invalid JSON; will retry import."},
        {"[true]", "[TOLV] First-run bootstrap marker invalid JSON; will retry import."},
        {"{\"default_flute_loaded\": \"yes\"}",
         "[TOLV] First-run bootstrap marker missing/invalid default_flute_loaded; will retry import."},
        {"{\"flute\": true}",
         "[TOLV] First-run bootstrap marker missing/invalid default_flute_loaded; will retry import."},
        {"{\"default_flute_loaded\": false}", nullptr},
    };
    // Each case writes its marker and builds a new processor. All must import, and the import must
    // then replace the marker with one that says done.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.marker);
        log.clear();
        writeMarker(c.marker);
        auto processor = construct(juce::AudioProcessor::wrapperType_Standalone);
        expectFluteInFirstLoop(*processor);
        if (c.expectedLine != nullptr)
            EXPECT_TRUE(log.contains(c.expectedLine));
        else
            EXPECT_EQ(log.countStartingWith("[TOLV] First-run bootstrap marker"), 0);
        EXPECT_TRUE(markerSaysDone());
    }
}

TEST_F(FirstRunBootstrap, AMarkerThatCannotBeWrittenIsRetriedNextStart)
{
    // A folder that is not empty where the marker belongs can be neither read nor replaced.
    ASSERT_TRUE(marker().getChildFile("keep").create().wasOk());
    auto processor = construct(juce::AudioProcessor::wrapperType_Standalone);
    expectFluteInFirstLoop(*processor);
    EXPECT_TRUE(log.contains("[TOLV] First-run bootstrap marker write failed: " + marker().getFullPathName()));
    EXPECT_TRUE(
        log.contains("[TOLV] First-run embedded flute import loaded but marker write failed; will retry next launch."));
}

TEST_F(FirstRunBootstrap, TheStartupPresetTokenIsGivenOnceAndOnlyToTheStandalone)
{
    auto standalone = construct(juce::AudioProcessor::wrapperType_Standalone);
    log.clear();
    // The first standalone call returns true and logs once. Later calls return false and log
    // nothing.
    EXPECT_TRUE(standalone->consumeStartupPresetApplyToken());
    EXPECT_TRUE(log.contains("[lifecycle] startup_preset_auto_apply=1 wrapper=standalone resolved_wrapper=standalone"));
    log.clear();
    EXPECT_FALSE(standalone->consumeStartupPresetApplyToken());
    EXPECT_EQ(log.countStartingWith("[lifecycle] startup_preset_auto_apply"), 0);

    auto plugIn = construct(juce::AudioProcessor::wrapperType_VST3);
    // A plug-in never gets the token, and its refusal is logged with the wrapper.
    EXPECT_FALSE(plugIn->consumeStartupPresetApplyToken());
    EXPECT_TRUE(log.contains("[lifecycle] startup_preset_auto_apply=0 wrapper=vst3 resolved_wrapper=vst3"));
}

TEST_F(FirstRunBootstrap, TheSettingsFolderIsCreatedWhenMissing)
{
    const auto nested = settings.getChildFile("a").getChildFile("b");
    ::setenv("TOLV_SETTINGS_DIR", nested.getFullPathName().toRawUTF8(), 1);
    // The processor is thrown away at once. Only the marker it leaves behind is checked.
    construct(juce::AudioProcessor::wrapperType_Standalone);
    EXPECT_TRUE(nested.getChildFile("first_run_bootstrap.json").existsAsFile());
}

} // namespace
} // namespace tolv::test
