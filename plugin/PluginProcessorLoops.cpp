// Loop lifecycle: creating loops with their audio memory.

#include "PluginProcessor.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace
{
constexpr double kDefaultLoopSeconds = 60.0;
constexpr double kLoopCrossfadeSeconds = 0.1;
constexpr double kLoopPostRollSeconds = 0.1;

// Writes the reason where the caller asked for it; the failed creation's result.
std::optional<tolv::VoiceHandle> fail(juce::String* errorText, const juce::String& reason)
{
    if (errorText != nullptr)
        *errorText = reason;
    return std::nullopt;
}
} // namespace

double TOLVProcessor::loopSampleRate() const
{
    if (engineSampleRate > 0.0)
        return engineSampleRate;
    return getSampleRate() > 0.0 ? getSampleRate() : 48000.0;
}

std::optional<std::uint8_t> TOLVProcessor::nextAvailableLoopNumber() const
{
    for (std::uint8_t number = 1; number <= tolv::kMaxLoopNumber; ++number)
    {
        const bool used =
            std::any_of(loops.begin(), loops.end(),
                        [number](const tolv::LoopSlot& slot) { return slot.loopNumber == number; });
        if (!used)
            return number;
    }
    return std::nullopt;
}

std::optional<tolv::VoiceHandle> TOLVProcessor::createLoopWithBufferFrames(
    std::uint32_t frames, juce::String* errorText, std::optional<double> lengthSeconds,
    std::optional<double> startSeconds, std::optional<std::uint8_t> loopNumber)
{
    if (!engineInitialised)
        return fail(errorText, "engine-not-ready");
    if (frames == 0)
        return fail(errorText, "required-frames-zero");

    std::uint8_t number = 0;
    if (loopNumber.has_value())
    {
        number = *loopNumber;
        if (number < 1 || number > tolv::kMaxLoopNumber)
            return fail(errorText, "invalid-loop-number");
        if (std::any_of(loops.begin(), loops.end(),
                        [number](const auto& slot) { return slot.loopNumber == number; }))
            return fail(errorText, "loop-number-in-use");
    }
    else
    {
        const auto next = nextAvailableLoopNumber();
        if (!next.has_value())
            return fail(errorText, "no-free-loop-number");
        number = *next;
    }

    tolv::LoopSlot slot;
    try
    {
        slot.bufferLeft.assign(frames, 0.0);
        slot.bufferRight.assign(frames, 0.0);
    }
    catch (const std::bad_alloc&)
    {
        return fail(errorText, "buffer-allocation-bad_alloc");
    }
    catch (const std::exception& e)
    {
        return fail(errorText, "buffer-allocation-exception(" + juce::String(e.what()) + ")");
    }
    catch (...)
    {
        return fail(errorText, "buffer-allocation-unknown-exception");
    }

    const double rate = loopSampleRate();
    const double length =
        lengthSeconds.has_value() ? std::max(*lengthSeconds, 1.0 / rate) : kDefaultLoopSeconds;
    const auto lengthFrames = static_cast<std::uint32_t>(
        std::clamp<long long>(std::llround(length * rate), 1, static_cast<long long>(frames)));
    std::uint32_t startFrames = 0;
    if (startSeconds.has_value())
        startFrames = static_cast<std::uint32_t>(std::clamp<long long>(
            std::llround(*startSeconds * rate), 0, static_cast<long long>(frames - lengthFrames)));

    tolv::Engine::LoopConfiguration configuration;
    configuration.bufferLeft = slot.bufferLeft.data();
    configuration.bufferRight = slot.bufferRight.data();
    configuration.bufferFrames = frames;
    configuration.loopLengthSeconds = lengthFrames / rate;
    configuration.loopStartSeconds = startFrames / rate;
    configuration.crossfadeTimeSeconds = kLoopCrossfadeSeconds;
    configuration.mainInputGainLeft = 1.0;
    configuration.mainInputGainRight = 1.0;
    configuration.inputWriteGain = 1.0;
    configuration.bufferKeepGain = 1.0;
    configuration.notePlayback.attackSeconds = 2.0;
    configuration.notePlayback.decaySeconds = 0.05;
    configuration.notePlayback.sustainLevel = 1.0;
    configuration.notePlayback.releaseSeconds = 2.0;
    const auto created = engine.createLoop(configuration);
    if (!created.status.ok())
    {
        const auto code = created.status.code;
        return fail(errorText,
                    "engine.createLoop status=" + juce::String(tolv::presetStatusCodeToString(code)) + " (" +
                        juce::String(static_cast<int>(code)) + ")");
    }
    engine.setPostRollDurationSeconds(created.value, kLoopPostRollSeconds);

    slot.handle = created.value;
    slot.loopNumber = number;
    slot.midiChannelMode = loops.empty() ? 1 : 0;
    loops.push_back(std::move(slot));
    std::sort(loops.begin(), loops.end(),
              [](const auto& a, const auto& b) { return a.loopNumber < b.loopNumber; });
    return created.value;
}
