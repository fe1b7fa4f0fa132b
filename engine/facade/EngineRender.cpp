// One block: due commands, routed inputs, every voice, the effects bus, dry and wet.

#include "engine/facade/Engine.h"

#include "dsp/ScopedDenormalFlush.h"
#include "engine/facade/LoopEditing.h"
#include "engine/facade/Scheduler.h"
#include "engine/facade/VoiceRegistry.h"

#include <algorithm>

namespace tolv
{

// Order matters here. An uninitialized engine fails even for an empty block. A zero-frame block
// passes before the pointers are looked at, so null buffers are accepted when numFrames is 0. Only
// after that is n checked against config.maxBlockSize, which bounds every per-block scratch array
// indexed later.
Status Engine::checkBlock(std::uint32_t numFrames, bool pointersSet) const
{
    if (!initialized)
        return makeStatus(StatusCode::InvalidState);
    if (numFrames == 0)
        return {};
    if (!pointersSet)
        return makeStatus(StatusCode::NullPointer);
    return makeStatus(numFrames > config.maxBlockSize ? StatusCode::InvalidArgument : StatusCode::Ok);
}

Status Engine::processBlock(const DeinterleavedProcessContext& context)
{
    const std::uint32_t n = context.numFrames;
    const Status checked = checkBlock(n, context.inputLeft != nullptr && context.inputRight != nullptr &&
                                             context.outputLeft != nullptr && context.outputRight != nullptr);
    // An empty block returns Ok here without dispatching commands, rendering or advancing
    // timeline.
    if (!checked.ok() || n == 0)
        return checked;
    ScopedDenormalFlush flushDenormals;

    // This is reset so that setCommandDispatchStatus can keep the first failure among this block's
    // due commands. All due commands still run. A failure then ends the block before any audio is
    // written, and timeline stays where it was.
    commandDispatchStatus = Status{};
    scheduler->executeScheduledCommandsForBlock(timeline, n, &Engine::executeScheduledCommand, this);
    if (!commandDispatchStatus.ok())
        return commandDispatchStatus;

    // Routing runs before any voice renders, so the voice output slices passed to it still hold
    // what each voice wrote in the previous block, or zeros.
    computeGainedInputAndMixGains(context);
    const std::uint32_t routedCount = collectRoutedVoiceIds();
    Status status = routing->processBlock(timeline, n, gainedInputLeft.data(), gainedInputRight.data(),
                                          voiceOutputLeftSlices.data(), voiceOutputRightSlices.data(),
                                          routedInputLeftSlices.data(), routedInputRightSlices.data(),
                                          activeVoiceIds.data(), routedCount);
    if (!status.ok())
        return status;

    // The outputs are cleared because renderVoices adds into them and the reverb return is mixed
    // on top. Until applyDryAndWet runs, they hold only the wet sum.
    std::fill(context.outputLeft, context.outputLeft + n, 0.0);
    std::fill(context.outputRight, context.outputRight + n, 0.0);
    status = fxBus->beginBlock(n);
    if (status.ok())
        status = renderVoices(n, context.outputLeft, context.outputRight);
    if (status.ok())
        status = routing->saveDelayedSources(voiceOutputLeftSlices.data(), voiceOutputRightSlices.data(), n);
    if (status.ok())
        status = fxBus->mixReverbReturnIntoOutput(context.outputLeft, context.outputRight, n);
    if (!status.ok())
        return status;

    applyDryAndWet(context);
    // timeline and previousBlockFrames advance only after a fully successful block.
    // previousBlockFrames is read by collectRoutedVoiceIds in the next block.
    timeline += n;
    previousBlockFrames = n;
    return {};
}

// When any of the input, dry or wet smoothers is ramping, all three advance one step per frame, so
// the mix ramps stay aligned with the input ramp. The per-frame dry and wet values are kept in
// dryGains and wetGains. mixGainsSettled tells applyDryAndWet whether to read those arrays or the
// settled values.
void Engine::computeGainedInputAndMixGains(const DeinterleavedProcessContext& context)
{
    LinearSmoother& input = globalGain(GlobalGain::Input).smoother;
    LinearSmoother& dry = globalGain(GlobalGain::Dry).smoother;
    LinearSmoother& wet = globalGain(GlobalGain::Wet).smoother;
    const std::uint32_t n = context.numFrames;
    double* gainedLeft = gainedInputLeft.data();
    double* gainedRight = gainedInputRight.data();
    if (input.isRamping() || dry.isRamping() || wet.isRamping())
    {
        for (std::uint32_t i = 0; i < n; ++i)
        {
            const double gain = input.step();
            gainedLeft[i] = context.inputLeft[i] * gain;
            gainedRight[i] = context.inputRight[i] * gain;
            dryGains[i] = dry.step();
            wetGains[i] = wet.step();
        }
        mixGainsSettled = false;
        return;
    }
    // Settled smoothers give the same gains every frame.
    const double gain = input.current();
    for (std::uint32_t i = 0; i < n; ++i)
    {
        gainedLeft[i] = context.inputLeft[i] * gain;
        gainedRight[i] = context.inputRight[i] * gain;
    }
    mixGainsSettled = true;
}

// Fills activeVoiceIds for routing, returns how many ids it wrote, and refreshes skipVoice for
// renderVoices. silentOutputFrames[id] counts the leading frames of the voice's output slice that
// are known to be zero. A skipped voice stays listed until that count covers the whole previous
// block. Example: previous block 256 frames, count 128, so frames 128 to 255 may still hold audio
// and the voice is kept. Inactive voices are never listed.
std::uint32_t Engine::collectRoutedVoiceIds()
{
    // Leaving a silent source out adds nothing but zeros anyway; a skipped
    // loop does not read its routed input.
    std::uint32_t count = 0;
    for (VoiceId id = 0; id < config.maxVoices; ++id)
    {
        skipVoice[id] = voiceActive[id] && voices[id].isSilentAndSettled();
        if (voiceActive[id] && !(skipVoice[id] && silentOutputFrames[id] >= previousBlockFrames))
            activeVoiceIds[count++] = id;
    }
    return count;
}

// Zeroes frames from, inclusive, up to to, exclusive, in both channels of the voice's output
// slice.
void Engine::zeroVoiceOutput(VoiceId id, std::uint32_t from, std::uint32_t to)
{
    std::fill(voiceOutputLeftSlices[id] + from, voiceOutputLeftSlices[id] + to, 0.0);
    std::fill(voiceOutputRightSlices[id] + from, voiceOutputRightSlices[id] + to, 0.0);
}

Status Engine::renderVoices(std::uint32_t n, double* outputLeft, double* outputRight)
{
    const std::uint64_t blockEnd = timeline + n;
    for (VoiceId id = 0; id < config.maxVoices; ++id)
    {
        double* voiceLeft = voiceOutputLeftSlices[id];
        double* voiceRight = voiceOutputRightSlices[id];
        if (!voiceActive[id] || skipVoice[id])
        {
            // Only the part past the known-zero prefix is cleared, so a voice that stays silent
            // for many blocks costs no repeated fills. Example: prefix 64 with n 128 zeroes frames
            // 64 to 127, and the prefix becomes 128. If the prefix already covers n, nothing is
            // written.
            if (silentOutputFrames[id] < n)
            {
                zeroVoiceOutput(id, silentOutputFrames[id], n);
                silentOutputFrames[id] = n;
            }
        }
        if (!voiceActive[id])
            continue;

        Voice& voice = voices[id];
        Status status;
        // A skipped voice advances its own state by n frames without writing output.
        if (skipVoice[id])
            voice.skipSilentBlock(n);
        else
        {
            voice.setTimelineStartSample(timeline);
            Voice::ProcessContext voiceContext;
            voiceContext.inputLeft = gainedInputLeft.data();
            voiceContext.inputRight = gainedInputRight.data();
            voiceContext.routedInputLeft = routedInputLeftSlices[id];
            voiceContext.routedInputRight = routedInputRightSlices[id];
            voiceContext.outputLeft = voiceLeft;
            voiceContext.outputRight = voiceRight;
            voiceContext.numFrames = n;
            status = voice.processBlock(voiceContext);
            // Real output was written, so no leading frames are known to be zero any more.
            silentOutputFrames[id] = 0;
        }
        // The voice's recorded region is copied into loopEditing every block, which keeps that
        // record in step with recording.
        if (status.ok())
            status = loopEditing->setRecordedBounds(id, voice.recordedStartFrame(), voice.recordedEndFrame());
        // A skipped loop is tapped too: a non-zero send holds the reverb gate open.
        if (status.ok())
            status = fxBus->tapPostOutput(id, voiceLeft, voiceRight, n);
        // The first failure stops the loop. Later voices are neither rendered nor publish their
        // state for this block.
        if (!status.ok())
            return status;
        // A skipped voice's slice is all zeros, so leaving it out of the sum changes nothing.
        if (!skipVoice[id])
            for (std::uint32_t i = 0; i < n; ++i)
            {
                outputLeft[i] += voiceLeft[i];
                outputRight[i] += voiceRight[i];
            }
        // The saved sample is blockEnd, the first sample of the next block.
        storeSavedPosition(id, blockEnd);
        publishLoopState(id);
    }
    return {};
}

// Each output frame becomes the gained input times dry plus the rendered wet mix times wet.
// Example: input 0.2, wet mix 0.4, dry 1.0 and wet 0.5 give 0.2 + 0.2 = 0.4.
void Engine::applyDryAndWet(const DeinterleavedProcessContext& context)
{
    const std::uint32_t n = context.numFrames;
    const double* gainedLeft = gainedInputLeft.data();
    const double* gainedRight = gainedInputRight.data();
    double* outLeft = context.outputLeft;
    double* outRight = context.outputRight;
    if (mixGainsSettled)
    {
        const double dry = globalGain(GlobalGain::Dry).smoother.current();
        const double wet = globalGain(GlobalGain::Wet).smoother.current();
        for (std::uint32_t i = 0; i < n; ++i)
        {
            outLeft[i] = gainedLeft[i] * dry + outLeft[i] * wet;
            outRight[i] = gainedRight[i] * dry + outRight[i] * wet;
        }
        return;
    }
    // The ramping case reads the per-frame gains that computeGainedInputAndMixGains filled this
    // block.
    for (std::uint32_t i = 0; i < n; ++i)
    {
        outLeft[i] = gainedLeft[i] * dryGains[i] + outLeft[i] * wetGains[i];
        outRight[i] = gainedRight[i] * dryGains[i] + outRight[i] * wetGains[i];
    }
}

// checkBlock runs before any copy, so n is at most config.maxBlockSize when the scratch buffers
// are indexed. Frame i's left sample sits at index 2i and its right sample at 2i + 1.
Status Engine::processBlockInterleaved(const InterleavedProcessContext& context)
{
    const std::uint32_t n = context.numFrames;
    const Status checked = checkBlock(n, context.input != nullptr && context.output != nullptr);
    if (!checked.ok() || n == 0)
        return checked;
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
    // On failure the caller's interleaved output is left untouched.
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
    // A null buffer is accepted as long as capacity is zero.
    if (out == nullptr && capacity > 0)
        return {makeStatus(StatusCode::NullPointer), 0};
    return {ready, scheduler->popEvents(out, capacity)};
}

} // namespace tolv
