/*
 * Decides from the wrapper type whether startup work runs, and performs the standalone app's
 * one-time import of the embedded flute recording. runFirstRunImport checks the policy and the
 * JSON marker, decodes the embedded audio from memory, imports it into a loop, sets a 10 s window
 * and parks the playhead. It writes the marker only after all of that, so any failure earlier
 * leaves the import to be retried on the next start. consumeStartupPresetApplyToken is a separate
 * one-shot flag.
 */
#include "FirstRunBootstrap.h"

#include "plugin/EmbeddedResources.h"
#include "plugin/PluginProcessor.h"
#include "plugin/settings/SettingsDirectory.h"

#include <memory>

namespace tolv
{
namespace
{
// The recording is placed 10 s into its buffer, so this window plays its
// 5th to 15th second.
constexpr double kFluteLoopStartSeconds = 15.0;
constexpr double kFluteLoopLengthSeconds = 10.0;
const char* const kFluteResourceName = "flute.wav";
// The marker's only field. It must be a JSON bool set to true for the import to count as done.
const char* const kFluteLoadedKey = "default_flute_loaded";

void log(const juce::String& line)
{
    juce::Logger::writeToLog(line);
}
} // namespace

FirstRunBootstrap::WrapperType FirstRunBootstrap::resolvedWrapperTypeForStartupPolicy() const
{
    // An instance whose wrapper type is undefined falls back to the wrapper type the running build
    // was compiled as.
    if (instanceWrapperType != juce::AudioProcessor::wrapperType_Undefined)
        return instanceWrapperType;
    return juce::PluginHostType::jucePlugInClientCurrentWrapperType;
}

bool FirstRunBootstrap::importsAtStartup() const
{
    return resolvedWrapperTypeForStartupPolicy() == juce::AudioProcessor::wrapperType_Standalone;
}

juce::String FirstRunBootstrap::policyDescription() const
{
    return "wrapper=" + TOLVProcessor::wrapperTypeForLog(instanceWrapperType) +
           " resolved_wrapper=" + TOLVProcessor::wrapperTypeForLog(resolvedWrapperTypeForStartupPolicy());
}

juce::File FirstRunBootstrap::firstRunBootstrapMarkerFile()
{
    return settingsDirectory().getChildFile("first_run_bootstrap.json");
}

bool FirstRunBootstrap::isFirstRunBootstrapComplete()
{
    const auto marker = firstRunBootstrapMarkerFile();
    if (!marker.exists())
        return false;

    const auto parsed = juce::JSON::parse(marker.loadFileAsString());
    // A JSON array is no object, though juce::var::isObject says so.
    if (parsed.getDynamicObject() == nullptr)
    {
        log("[TOLV] First-run bootstrap marker invalid JSON; will retry import.");
        return false;
    }
    const auto loaded = parsed.getProperty(kFluteLoadedKey, {});
    // A missing key reads as a void var, which fails isBool and so also forces a retry. A stored
    // false returns false without logging.
    if (!loaded.isBool())
    {
        log("[TOLV] First-run bootstrap marker missing/invalid default_flute_loaded; will retry import.");
        return false;
    }
    return static_cast<bool>(loaded);
}

bool FirstRunBootstrap::writeFirstRunBootstrapComplete()
{
    const auto marker = firstRunBootstrapMarkerFile();
    // The settings folder may not exist yet on a first start.
    marker.getParentDirectory().createDirectory();

    auto content = std::make_unique<juce::DynamicObject>();
    content->setProperty(kFluteLoadedKey, true);
    // Formatted over several lines, with up to 15 decimal places; the object holds only
    // default_flute_loaded set to true.
    const auto text = juce::JSON::toString(juce::var(content.release()), false, 15);
    // Written to a temporary file and renamed over the marker.
    if (!marker.replaceWithText(text, false, false, "\r\n"))
    {
        log("[TOLV] First-run bootstrap marker write failed: " + marker.getFullPathName());
        return false;
    }
    return true;
}

void FirstRunBootstrap::runFirstRunImport(TOLVProcessor& processor, VoiceHandle firstLoop) const
{
    // A plug-in build stops here before the marker is read, so only the standalone app ever writes
    // the marker.
    if (!importsAtStartup())
    {
        log("[TOLV] First-run embedded flute import skipped by startup policy. " + policyDescription());
        return;
    }
    if (isFirstRunBootstrapComplete())
    {
        log("[TOLV] First-run embedded flute import skipped (already completed).");
        return;
    }

    int size = 0;
    // size receives the resource's length in bytes; a null pointer means no resource has that
    // name.
    const char* data = loadBinaryResourceByOriginalFilename(kFluteResourceName, size);
    if (data == nullptr || size <= 0)
    {
        log("[TOLV] First-run embedded flute import missing binary resource: " + juce::String(kFluteResourceName));
        return;
    }
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    // Read in place: the bytes are part of the program.
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(
        std::make_unique<juce::MemoryInputStream>(data, static_cast<size_t>(size), false)));
    if (reader == nullptr)
    {
        log("[TOLV] First-run embedded flute import failed: unreadable embedded audio.");
        return;
    }

    std::optional<VoiceHandle> imported;
    juce::String error;
    // A true result that reports no handle still counts as a failure. The window is then applied
    // to the handle the import reports, not to firstLoop.
    if (!processor.importAudioReaderToLoop(*reader, firstLoop, &imported, nullptr, &error) || !imported)
    {
        log("[TOLV] First-run embedded flute import failed: " + error);
        return;
    }

    // Only the start and the length are filled in, paired with the StartAndLength window mode.
    LoopCommandBatch window;
    window.params.loopStartSeconds = kFluteLoopStartSeconds;
    window.params.loopLengthSeconds = kFluteLoopLengthSeconds;
    window.windowMode = LoopWindowMode::StartAndLength;
    if (!processor.applyLoopCommandBatch(*imported, window, &error))
    {
        // No marker: the next start tries again.
        log("[TOLV] First-run embedded flute import loaded, but loop window set failed: " + error);
        return;
    }

    // The loop waits, stopped, for the user; its head waits at the window's
    // start rather than where the import left it, outside the window.
    processor.getEngine().cutToPositionSeconds(*imported, kFluteLoopStartSeconds);

    log("[TOLV] First-run embedded flute import loaded.");
    // The marker is written last, after every earlier step has succeeded, so a failure before this
    // point means the next start imports again.
    if (!writeFirstRunBootstrapComplete())
        log("[TOLV] First-run embedded flute import loaded but marker write failed; will retry next launch.");
}

bool FirstRunBootstrap::consumeStartupPresetApplyToken()
{
    if (!startupPresetApplyToken)
        return false;
    // Cleared before the policy check, so a plug-in instance also spends its token. Every later
    // call returns false without logging.
    startupPresetApplyToken = false;
    const bool standalone = importsAtStartup();
    log(juce::String("[lifecycle] startup_preset_auto_apply=") + (standalone ? "1" : "0") + " " +
        policyDescription());
    return standalone;
}

} // namespace tolv
