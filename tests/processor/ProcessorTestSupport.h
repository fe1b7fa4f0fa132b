#pragma once

#include "plugin/PluginProcessor.h"

#include <memory>

namespace tolv::test
{

// Renders a block of the processor with a constant input on both channels.
inline juce::AudioBuffer<float> renderProcessorBlock(TOLVProcessor& processor, int frames, float input = 0.0f)
{
    juce::AudioBuffer<float> buffer(2, frames);
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill(buffer.getWritePointer(c), input, frames);
    juce::MidiBuffer midi;
    processor.processBlock(buffer, midi);
    return buffer;
}

inline std::unique_ptr<TOLVProcessor> makePreparedProcessor(double rate = 48000.0, int block = 512)
{
    auto processor = std::make_unique<TOLVProcessor>();
    processor->setRateAndBufferSizeDetails(rate, block);
    processor->prepareToPlay(rate, block);
    return processor;
}

// Sends loop settings the way the editor does and lets a block apply them.
inline void setLoopSettings(TOLVProcessor& processor, VoiceHandle loop, const ImportLoopParams& params)
{
    processor.setRuntimeLoopControlState(loop, runtimeControlStateFromParams(params));
    renderProcessorBlock(processor, 64);
    // Readers see it at the next publication.
    processor.flushControlStateForSerializationOrSuspendedMutation();
}

} // namespace tolv::test
