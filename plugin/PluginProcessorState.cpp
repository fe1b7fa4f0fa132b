/*
 * Saves and restores the session as a version-2 state chunk, logging each step with a "[save]"
 * prefix. getStateInformation encodes through liveStateCapture straight into the host's memory
 * block. setStateInformation decodes first, then applies the chunk to sessionState while
 * processing is suspended, and flushes control state before resuming.
 */
#include "PluginProcessor.h"

namespace
{
void logSave(const juce::String& text)
{
    juce::Logger::writeToLog("[save] " + text);
}
} // namespace

void TOLVProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    // The report pointer is null here because the host wants only the bytes.
    encodeStateInformation(destData, nullptr);
}

bool TOLVProcessor::encodeStateInformation(juce::MemoryBlock& destData,
                                           tolv::state::LiveStateCapture::Report* report)
{
    logSave("get_state begin loops=" + juce::String(static_cast<int>(loopCollection.slots().size())));
    std::string error;
    // Written in place: a session's chunk is hundreds of megabytes.
    auto allocate = [&destData](std::size_t size)
    {
        // The encoder asks for the full size once and writes through the returned pointer. The
        // block's size is therefore the chunk's exact size.
        destData.setSize(size);
        tolv::state::adviseLargePages(destData.getData(), size);
        return static_cast<std::uint8_t*>(destData.getData());
    };
    if (liveStateCapture.encodeStateChunkV2(allocate, error, report))
    {
        logSave("get_state ok bytes=" + juce::String(static_cast<juce::int64>(destData.getSize())));
        return true;
    }
    // On failure the block is emptied, so the host never keeps a partly written chunk.
    destData.reset();
    logSave("get_state failed");
    logSave("get_state reason: " + juce::String(error));
    juce::Logger::writeToLog("[TOLV] V2 state chunk encode failed.");
    return false;
}

void TOLVProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    logSave("set_state begin bytes=" + juce::String(sizeInBytes));
    // Decoded before anything is suspended or touched: a chunk that fails leaves the session as it was.
    tolv::state::StateChunkV2 chunk;
    std::string error;
    // A negative size short-circuits before the cast, since casting -1 to size_t would give the
    // decoder an enormous length.
    const bool decoded = sizeInBytes >= 0 && tolv::state::decodeStateChunkV2(
                                                 data, static_cast<std::size_t>(sizeInBytes), chunk, error);
    if (!decoded)
    {
        logSave("set_state decode_failed");
        logSave("set_state reason: " + juce::String(sizeInBytes < 0 ? "negative size" : error));
        logSave("set_state apply_failed");
        juce::Logger::writeToLog("[TOLV] V2 state restore failed.");
        return;
    }

    const auto count = juce::String(static_cast<int>(chunk.loops.size()));
    logSave("set_state decoded loops=" + count);
    suspendProcessing(true);
    const bool applied = sessionState.applyStateChunkV2(chunk);
    // Runs while still suspended, so the control state matches the applied session before the
    // audio callback resumes.
    flushControlStateForSerializationOrSuspendedMutation();
    suspendProcessing(false);
    if (applied)
        logSave("set_state apply_ok loops=" + count);
    else
    {
        logSave("set_state apply_failed");
        juce::Logger::writeToLog("[TOLV] V2 state restore failed.");
    }
}
