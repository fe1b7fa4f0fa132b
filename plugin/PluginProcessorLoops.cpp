// Loop lifecycle: structural changes under suspended processing, and import.

#include "PluginProcessor.h"

#include "loops/AudioImport.h"

#include <algorithm>

using tolv::VoiceHandle;

namespace
{
// Writes the reason only when the caller passed somewhere to put it, and returns the given result
// so a failure path is a single return statement.
template <typename T> T failWith(juce::String* errorText, const juce::String& reason, T result)
{
    if (errorText != nullptr)
        *errorText = reason;
    return result;
}

// Runs an operation that changes the loop list: memory refused on the way
// (any step before the change is certain may allocate) becomes a reason,
// never an exception for the caller.
template <typename T, typename Operation>
T reportingExceptions(juce::String* errorText, const char* action, T failed, Operation operation)
{
    // bad_alloc is caught before std::exception, which it derives from; in the other order it
    // would get the "Failed to" text. With action "duplicate loop" an allocation failure reads
    // "Not enough memory to duplicate loop". Exceptions not derived from std::exception still
    // propagate.
    try
    {
        return operation();
    }
    catch (const std::bad_alloc&)
    {
        return failWith(errorText, juce::String("Not enough memory to ") + action, failed);
    }
    catch (const std::exception& failure)
    {
        return failWith(errorText, juce::String("Failed to ") + action + " (" + failure.what() + ")", failed);
    }
}

// Holds processing suspended for a structural change and, at its end,
// flushes the control intents so that the published state matches the loops.
class StructuralChange
{
public:
    // Processing stays suspended through the flush in the destructor, which also runs while an
    // exception unwinds, so the flush and the resume happen on every exit path.
    explicit StructuralChange(TOLVProcessor& p) : processor(p) { processor.suspendProcessing(true); }
    ~StructuralChange()
    {
        processor.flushControlStateForSerializationOrSuspendedMutation();
        processor.suspendProcessing(false);
    }
    StructuralChange(const StructuralChange&) = delete;
    StructuralChange& operator=(const StructuralChange&) = delete;

private:
    TOLVProcessor& processor;
};
} // namespace

double TOLVProcessor::loopSampleRate() const
{
    // The engine's own rate wins; before the engine has one, the host's rate is used, and 48000
    // when neither is known.
    if (engineSampleRate > 0.0)
        return engineSampleRate;
    return getSampleRate() > 0.0 ? getSampleRate() : 48000.0;
}

std::optional<std::uint8_t> TOLVProcessor::nextAvailableLoopNumber() const
{
    return loopCollection.nextAvailableLoopNumber();
}

std::optional<std::uint8_t> TOLVProcessor::getLoopNumber(VoiceHandle loop) const
{
    return loopCollection.loopNumberForHandle(loop);
}

std::vector<VoiceHandle> TOLVProcessor::getLoopHandles() const
{
    return loopCollection.getLoopHandles();
}

tolv::LoopOrderSnapshot TOLVProcessor::loadMonomeLoopOrderSnapshot() const
{
    return loopCollection.loadLoopOrderSnapshot();
}

std::optional<VoiceHandle> TOLVProcessor::createLoopWithBufferFrames(std::uint32_t frames, juce::String* errorText,
                                                                     std::optional<double> lengthSeconds,
                                                                     std::optional<double> startSeconds,
                                                                     std::optional<std::uint8_t> loopNumber)
{
    // The collection's view of the engine is refreshed before each creation.
    loopCollection.setEngineState(engineInitialised, loopSampleRate());
    auto created = loopCollection.createLoopWithBufferFrames(frames, lengthSeconds, startSeconds, loopNumber);
    // The handle is the only success signal; the collection's error text is copied out only when
    // the handle is missing.
    if (!created.handle.has_value())
        return failWith(errorText, juce::String(created.error), std::optional<VoiceHandle>{});
    return created.handle;
}

std::optional<VoiceHandle> TOLVProcessor::createLoop()
{
    if (!engineInitialised)
        return std::nullopt;
    StructuralChange change(*this);
    // The cast truncates after the max, so the buffer is at least one frame even if the rate or
    // the padded length comes out as zero.
    const auto frames = static_cast<std::uint32_t>(
        std::max(1.0, tolv::paddedLoopAllocationSeconds(60.0) * loopSampleRate()));
    // The new loop asks for 60 seconds of length starting at 10 seconds, with no error text
    // requested.
    return createLoopWithBufferFrames(frames, nullptr, 60.0, 10.0);
}

bool TOLVProcessor::deleteLoop(VoiceHandle loop)
{
    // An unknown handle returns false before any suspension, so no flush and resume cycle runs for
    // it.
    if (!engineInitialised || loopCollection.findLoopSlot(loop) == nullptr)
        return false;
    StructuralChange change(*this);
    return loopCollection.deleteLoop(loop);
}

std::optional<VoiceHandle> TOLVProcessor::duplicateLoop(VoiceHandle source)
{
    if (!engineInitialised)
        return std::nullopt;
    // Nothing that allocates runs once the copy stands: a refusal then would
    // report a failure with the copy in place.
    std::string reason;
    juce::String failure;
    // The structural change lives inside the lambda, so processing has resumed and the control
    // state is flushed before anything is logged.
    const auto copy = reportingExceptions(&failure, "duplicate loop", std::optional<VoiceHandle>{}, [&] {
        StructuralChange change(*this);
        return loopCollection.duplicateLoop(source, reason);
    });
    // A thrown failure takes precedence over the collection's reason in the log line; the copy is
    // returned whatever the logging step does.
    if (failure.isNotEmpty() || !reason.empty())
    {
        try
        {
            const juce::String text = failure.isNotEmpty() ? failure : juce::String(reason);
            juce::Logger::writeToLog("[TOLV] duplicateLoop: " + text);
        }
        catch (...)
        {
            // A log line that cannot be built is not worth failing the duplicate for.
        }
    }
    return copy;
}

bool TOLVProcessor::applyLoopCommandBatch(VoiceHandle loop, const tolv::LoopCommandBatch& batch,
                                          juce::String* errorText)
{
    std::string text;
    // A null errorText spares the collection from building text; a non-null one is overwritten
    // even on success.
    const bool applied = loopCollection.applyLoopCommandBatch(loop, batch, errorText != nullptr ? &text : nullptr);
    if (errorText != nullptr)
        *errorText = juce::String(text);
    return applied;
}

bool TOLVProcessor::applyLoopControls(VoiceHandle loop, const tolv::ImportLoopParams& params,
                                      tolv::LoopWindowMode windowMode, bool applyParameters,
                                      juce::String* errorText)
{
    // The three values become one batch, so loop controls take the same path as any other command
    // batch.
    return applyLoopCommandBatch(loop, {params, windowMode, applyParameters}, errorText);
}

bool TOLVProcessor::importAudioReaderToLoop(juce::AudioFormatReader& reader, VoiceHandle target,
                                            std::optional<VoiceHandle>* newHandle,
                                            const tolv::ImportLoopParams* params, juce::String* errorText)
{
    return reportingExceptions(errorText, "import audio file", false, [&] {
        // Readiness and the target are checked before decoding, and decoding runs with processing
        // still live; only the install suspends it.
        if (!engineInitialised)
            return failWith(errorText, "Engine loop is not ready", false);
        if (loopCollection.findLoopSlot(target) == nullptr)
            return failWith(errorText, "Selected loop is no longer active", false);

        // Decoded and built in full before anything of the target changes.
        tolv::ImportedLoopAudio decoded;
        juce::String error;
        if (!tolv::decodeReaderForLoop(reader, loopSampleRate(), decoded, error))
            return failWith(errorText, error, false);
        return installImportedAudio(target, std::move(decoded), newHandle, params, errorText);
    });
}

bool TOLVProcessor::installImportedAudio(VoiceHandle target, tolv::ImportedLoopAudio&& decoded,
                                         std::optional<VoiceHandle>* newHandle, const tolv::ImportLoopParams* params,
                                         juce::String* errorText)
{
    std::string error;
    std::optional<VoiceHandle> installed;
    {
        StructuralChange change(*this);
        // The scoped block ends the suspension before the error text is built and the handle
        // reported, and newHandle is written only on success.
        installed = loopCollection.installImportedAudio(target, std::move(decoded), params, error);
    }
    if (!installed.has_value())
        return failWith(errorText, juce::String(error), false);
    if (newHandle != nullptr)
        *newHandle = installed;
    return true;
}

bool TOLVProcessor::importAudioFileToLoop(const juce::File& file, VoiceHandle target,
                                          std::optional<VoiceHandle>* newHandle,
                                          const tolv::ImportLoopParams* params, juce::String* errorText)
{
    return reportingExceptions(errorText, "import audio file", false, [&] {
        tolv::AudioFileOpener opener;
        juce::String error;
        // The file is opened before the readiness checks, so a file that cannot be opened is
        // reported even while the engine is not ready.
        auto reader = opener.open(file, error);
        if (reader == nullptr)
            return failWith(errorText, error, false);
        if (!engineInitialised)
            return failWith(errorText, "Engine loop is not ready", false);
        if (loopCollection.findLoopSlot(target) == nullptr)
            return failWith(errorText, "Selected loop is no longer active", false);

        tolv::ImportedLoopAudio decoded;
        if (!tolv::decodeReaderForLoop(*reader, loopSampleRate(), decoded, error))
            return failWith(errorText, error, false);
        // Truncation is known only after the read, so a truncated file is decoded in full and then
        // rejected, leaving the target untouched.
        if (opener.lastReadWasTruncated())
            return failWith(errorText, "Audio file is truncated", false);
        return installImportedAudio(target, std::move(decoded), newHandle, params, errorText);
    });
}

bool TOLVProcessor::replaceLoopsFromPreset(const std::vector<tolv::PresetLoopSpec>& specs, juce::String* resultText)
{
    // This check sits outside the exception wrapper and reports a short code instead of a
    // sentence.
    if (!engineInitialised)
        return failWith(resultText, "engine-not-ready", false);
    return reportingExceptions(resultText, "apply preset", false, [&] {
        std::string text;
        bool replaced = false;
        {
            StructuralChange change(*this);
            // The recording reset runs inside the same suspension as the replacement, so the audio
            // thread never sees the new loops with the old recording state.
            replaced = loopCollection.replaceLoopsFromPreset(specs, text);
            // No pending start, start record or chain outlives the old loops.
            recordingControl.reset();
        }
        // The collection's text replaces resultText on success and on failure alike.
        if (resultText != nullptr)
            *resultText = juce::String(text);
        return replaced;
    });
}
