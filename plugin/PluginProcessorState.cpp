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
    logSave("get_state begin loops=" + juce::String(static_cast<int>(loopCollection.slots().size())));
    std::vector<std::uint8_t> bytes;
    std::string error;
    suspendProcessing(true);
    flushControlStateForSerializationOrSuspendedMutation();
    const bool encoded = sessionState.encodeStateChunkV2(bytes, error);
    suspendProcessing(false);

    if (encoded)
    {
        destData.replaceWith(bytes.data(), bytes.size());
        logSave("get_state ok bytes=" + juce::String(static_cast<juce::int64>(destData.getSize())));
        return;
    }
    destData.reset();
    logSave("get_state failed");
    logSave("get_state reason: " + juce::String(error));
    juce::Logger::writeToLog("[TOLV] V2 state chunk encode failed.");
}

void TOLVProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    logSave("set_state begin bytes=" + juce::String(sizeInBytes));
    // Decoded before anything is suspended or touched: a chunk that fails leaves the session as it was.
    tolv::state::StateChunkV2 chunk;
    std::string error;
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
