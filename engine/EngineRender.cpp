// One block: due commands, routed inputs, every voice, the effects bus, dry and wet.

#include "engine/Engine.h"

#include "dsp/ScopedDenormalFlush.h"
#include "engine/LoopEditing.h"
#include "engine/Scheduler.h"
#include "engine/VoiceRegistry.h"

#include <algorithm>

namespace tolv
{

// Renders one deinterleaved block in a fixed order: due commands, input gain, routing, voices, the
// effects bus and its reverb return, then dry and wet. The timeline advances only when every step
// succeeds, so a failed block leaves it where it was.
Status Engine::processBlock(const DeinterleavedProcessContext& context)
{
    if (!initialized)
        return makeStatus(StatusCode::InvalidState);
    const std::uint32_t n = context.numFrames;
    // An empty block succeeds without touching anything and does not advance the timeline; it is
    // tested before the pointers, so null buffers with zero frames pass.
    if (n == 0)
        return {};
    if (context.inputLeft == nullptr || context.inputRight == nullptr || context.outputLeft == nullptr ||
        context.outputRight == nullptr)
        return makeStatus(StatusCode::NullPointer);
    // The per-frame arrays used below are indexed up to n - 1, so n may not exceed
    // config.maxBlockSize.
    if (n > config.maxBlockSize)
        return makeStatus(StatusCode::InvalidArgument);
    ScopedDenormalFlush flushDenormals;

    // Cleared before dispatch; a failure left here by the command callbacks ends the block before
    // any audio work.
    commandDispatchStatus = Status{};
    scheduler->executeScheduledCommandsForBlock(timeline, n, &Engine::executeScheduledCommand, this);
    if (!commandDispatchStatus.ok())
        return commandDispatchStatus;

    // Must run before routing and the voices, which read gainedInput; dry and wet gains are
    // stepped here for every frame so applyDryAndWet can use them after the voices.
    computeGainedInputAndMixGains(context);
    // Only the first activeCount entries of activeVoiceIds are valid for routing.
    const std::uint32_t activeCount = collectActiveVoiceIds();
    Status status = routing->processBlock(timeline, n, gainedInputLeft.data(), gainedInputRight.data(),
                                          voiceOutputLeftSlices.data(), voiceOutputRightSlices.data(),
                                          routedInputLeftSlices.data(), routedInputRightSlices.data(),
                                          activeVoiceIds.data(), activeCount);
    if (!status.ok())
        return status;

    // Cleared because renderVoices adds each voice into these buffers.
    std::fill(context.outputLeft, context.outputLeft + n, 0.0);
    std::fill(context.outputRight, context.outputRight + n, 0.0);
    status = fxBus->beginBlock(n);
    if (status.ok())
        status = renderVoices(n, context.outputLeft, context.outputRight);
    // Runs after the voices so routing keeps this block's voice outputs.
    if (status.ok())
        status = routing->saveDelayedSources(voiceOutputLeftSlices.data(), voiceOutputRightSlices.data(), n);
    if (status.ok())
        status = fxBus->mixReverbReturnIntoOutput(context.outputLeft, context.outputRight, n);
    if (!status.ok())
        return status;

    // Runs last, so the wet gain also scales the reverb return mixed in above.
    applyDryAndWet(context);
    timeline += n;
    return {};
}

void Engine::computeGainedInputAndMixGains(const DeinterleavedProcessContext& context)
{
    LinearSmoother& input = globalGain(GlobalGain::Input).smoother;
    LinearSmoother& dry = globalGain(GlobalGain::Dry).smoother;
    LinearSmoother& wet = globalGain(GlobalGain::Wet).smoother;
    for (std::uint32_t i = 0; i < context.numFrames; ++i)
    {
        const double gain = input.step();
        gainedInputLeft[i] = context.inputLeft[i] * gain;
        gainedInputRight[i] = context.inputRight[i] * gain;
        dryGains[i] = dry.step();
        wetGains[i] = wet.step();
    }
}

// Ids are collected in ascending order; entries past the returned count keep stale values.
std::uint32_t Engine::collectActiveVoiceIds()
{
    std::uint32_t count = 0;
    for (VoiceId id = 0; id < config.maxVoices; ++id)
        if (voiceActive[id])
            activeVoiceIds[count++] = id;
    return count;
}

Status Engine::renderVoices(std::uint32_t n, double* outputLeft, double* outputRight)
{
    // blockEnd is the timeline sample just after this block, stored as each rendered voice's saved
    // position.
    const std::uint64_t blockEnd = timeline + n;
    for (VoiceId id = 0; id < config.maxVoices; ++id)
    {
        double* voiceLeft = voiceOutputLeftSlices[id];
        double* voiceRight = voiceOutputRightSlices[id];
        // Inactive voices get silent slices, so routing and saveDelayedSources never read an
        // earlier block's audio.
        if (!voiceActive[id])
        {
            std::fill(voiceLeft, voiceLeft + n, 0.0);
            std::fill(voiceRight, voiceRight + n, 0.0);
            continue;
        }
        Voice& voice = voices[id];
        voice.setTimelineStartSample(timeline);
        Voice::ProcessContext voiceContext;
        voiceContext.inputLeft = gainedInputLeft.data();
        voiceContext.inputRight = gainedInputRight.data();
        voiceContext.routedInputLeft = routedInputLeftSlices[id];
        voiceContext.routedInputRight = routedInputRightSlices[id];
        voiceContext.outputLeft = voiceLeft;
        voiceContext.outputRight = voiceRight;
        voiceContext.numFrames = n;
        Status status = voice.processBlock(voiceContext);
        if (status.ok())
            status = loopEditing->setRecordedBounds(id, voice.recordedStartFrame(), voice.recordedEndFrame());
        if (status.ok())
            status = fxBus->tapPostOutput(id, voiceLeft, voiceRight, n);
        // An error returns at once; the voices already summed stay in the output buffers.
        if (!status.ok())
            return status;
        for (std::uint32_t i = 0; i < n; ++i)
        {
            outputLeft[i] += voiceLeft[i];
            outputRight[i] += voiceRight[i];
        }
        storeSavedPosition(id, blockEnd);
    }
    return {};
}

void Engine::applyDryAndWet(const DeinterleavedProcessContext& context)
{
    for (std::uint32_t i = 0; i < context.numFrames; ++i)
    {
        // Example: input 0.5, dry gain 1, voice sum 0.2 and wet gain 0.5 give 0.5 + 0.1 = 0.6.
        context.outputLeft[i] = gainedInputLeft[i] * dryGains[i] + context.outputLeft[i] * wetGains[i];
        context.outputRight[i] = gainedInputRight[i] * dryGains[i] + context.outputRight[i] * wetGains[i];
    }
}

// Splits interleaved L,R pairs into internal arrays, renders them through processBlock and
// interleaves the result back; output is written only on success.
Status Engine::processBlockInterleaved(const InterleavedProcessContext& context)
{
    if (!initialized)
        return makeStatus(StatusCode::InvalidState);
    const std::uint32_t n = context.numFrames;
    if (n == 0)
        return {};
    if (context.input == nullptr || context.output == nullptr)
        return makeStatus(StatusCode::NullPointer);
    if (n > config.maxBlockSize)
        return makeStatus(StatusCode::InvalidArgument);
    for (std::uint32_t i = 0; i < n; ++i)
    {
        interleavedInputLeft[i] = context.input[2 * i];
        interleavedInputRight[i] = context.input[2 * i + 1];
    }
    DeinterleavedProcessContext block;
    block.inputLeft = interleavedInputLeft.data();
    block.inputRight = interleavedInputRight.data();
    block.outputLeft = interleavedOutputLeft.data();
    block.outputRight = interleavedOutputRight.data();
    block.numFrames = n;
    const Status status = processBlock(block);
    if (!status.ok())
        return status;
    for (std::uint32_t i = 0; i < n; ++i)
    {
        context.output[2 * i] = interleavedOutputLeft[i];
        context.output[2 * i + 1] = interleavedOutputRight[i];
    }
    return {};
}

Result<std::size_t> Engine::popEvents(EventRecord* out, std::size_t capacity)
{
    const Status ready = requireInitialized();
    if (!ready.ok())
        return {ready, 0};
    // A null buffer is accepted only with capacity 0.
    if (out == nullptr && capacity > 0)
        return {makeStatus(StatusCode::NullPointer), 0};
    return {ready, scheduler->popEvents(out, capacity)};
}

} // namespace tolv
