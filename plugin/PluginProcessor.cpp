#include "PluginProcessor.h"

#include "PluginProcessorShared.h"

#include <algorithm>
#include <cstdio>

namespace
{
// The engine starts at these values, before the host announces its own.
constexpr double kInitialEngineSampleRate = 48000.0;
constexpr int kInitialEngineBlockFrames = 1024;
constexpr int kMinEngineBlockFrames = 32;
constexpr double kFallbackSampleRate = 48000.0;
constexpr double kOverrunLogIntervalSeconds = 0.1;

double nowSeconds()
{
    return juce::Time::getMillisecondCounterHiRes() / 1000.0;
}

void clearScratchRange(std::vector<double>& scratch, int start)
{
    std::fill(scratch.begin() + start, scratch.end(), 0.0);
}
} // namespace

TOLVProcessor::TOLVProcessor()
    : AudioProcessor(BusesProperties()
                         .withInput("Input", juce::AudioChannelSet::stereo(), true)
                         .withOutput("Output", juce::AudioChannelSet::stereo(), true))
{
    // Read the switch here so that the audio thread never pays for the first read.
    overrunDiagnosticsEnabled();

    // The host parameters are registered here, in their fixed order.
    initialiseEngine(kInitialEngineSampleRate, kInitialEngineBlockFrames);
    // Then: drain the control intents, start the grid runtime, read the control
    // policy profile and publish the first control snapshot.

    juce::Logger::writeToLog("[lifecycle] processor ctor complete");
}

TOLVProcessor::~TOLVProcessor()
{
    juce::Logger::writeToLog("[lifecycle] processor dtor begin");
    shuttingDown = true;
    juce::Logger::writeToLog("[lifecycle] processor dtor complete");
}

const juce::String TOLVProcessor::getName() const
{
    return "TOLV";
}

juce::AudioProcessorEditor* TOLVProcessor::createEditor()
{
    juce::Logger::writeToLog("[lifecycle] createEditor wrapper=" + wrapperTypeForLog(wrapperType) +
                             " shuttingDown=" + (shuttingDown ? "1" : "0"));
    maybeRequestStandaloneMicrophonePermission();
    // The grid runtime starts here.
    return new juce::GenericAudioProcessorEditor(*this);
}

bool TOLVProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto& output = layouts.getMainOutputChannelSet();
    if (layouts.getMainInputChannelSet() != output)
        return false;
    return output == juce::AudioChannelSet::mono() || output == juce::AudioChannelSet::stereo();
}

bool TOLVProcessor::initialiseEngine(double sampleRate, int blockSize)
{
    if (blockSize < 1 || !(sampleRate > 0.0))
        return false;
    if (engineInitialised)
        return true;

    loadMeasurer.reset(sampleRate, blockSize);
    // The engine is initialised here (16 voices); a failure returns false.
    engineSampleRate = sampleRate;
    engineMaxBlockFrames = std::max(kMinEngineBlockFrames, blockSize);
    engineInitialised = true;
    // Then: reset the record-control state, the grid's performance state and the
    // global UI snapshot, create the first loop (60 s window at 10 s), run the
    // first-run import and set input, dry and wet to -6 dB.
    return true;
}

void TOLVProcessor::prepareToPlay(double sampleRate, int samplesPerBlock)
{
    juce::Logger::writeToLog("[lifecycle] prepareToPlay wrapper=" + wrapperTypeForLog(wrapperType) +
                             " sampleRate=" + juce::String(sampleRate, 3) +
                             " block=" + juce::String(samplesPerBlock));
    loadMeasurer.reset(sampleRate, samplesPerBlock);
    // The MIDI pedal and note state is cleared here.
    initialiseEngine(sampleRate, samplesPerBlock);
    // A host rate that differs from the engine's re-initialises the engine here,
    // carrying every loop across.

    // Blocks up to the announced size then never allocate on the audio thread.
    const auto capacity = static_cast<size_t>(std::max(samplesPerBlock, engineMaxBlockFrames));
    for (auto* scratch : {&scratchInputLeft, &scratchInputRight, &scratchOutputLeft, &scratchOutputRight})
        scratch->reserve(capacity);

    // Then: drain the control intents, refresh the control policy profile,
    // publish the control snapshot when dirty and start the grid runtime.
}

void TOLVProcessor::releaseResources()
{
    juce::Logger::writeToLog("[lifecycle] releaseResources wrapper=" + wrapperTypeForLog(wrapperType));
    // The MIDI pedal and note state is cleared here.
}

void TOLVProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const double blockStartSeconds = overrunDiagnosticsEnabled() ? nowSeconds() : 0.0;
    juce::ScopedNoDenormals noDenormals;
    juce::AudioProcessLoadMeasurer::ScopedTimer loadTimer(loadMeasurer, buffer.getNumSamples());

    const int n = buffer.getNumSamples();
    for (int channel = getTotalNumInputChannels(); channel < buffer.getNumChannels(); ++channel)
        buffer.clear(channel, 0, n);

    if (!engineInitialised)
    {
        buffer.clear();
        return;
    }

    // Follow the host transport for DAW-synced loops.
    const double sampleRate = getSampleRate() > 0.0 ? getSampleRate() : kFallbackSampleRate;
    // Control: drain the queued intents, apply host automation, apply grid LFO
    // commands and run the control tick; publish the snapshot at most 30 times a second.
    // Grid: dispatch queued key events and run pattern playback.

    copyInputToScratch(buffer);
    // Threshold search: the split point where pending record starts trigger.

    // Segments are cut at every MIDI event, so each event acts at its exact sample.
    int position = 0;
    bool rendered = true;
    for (const auto event : midi)
    {
        const int eventPosition = juce::jlimit(0, n, event.samplePosition);
        // A threshold crossing before the event renders up to it and triggers
        // the pending record starts first.
        rendered = renderRange(position, eventPosition);
        if (!rendered)
            break;
        position = eventPosition;
        // The MIDI event is handled here.
    }
    // A threshold crossing after the last event renders up to it and triggers first.
    if (rendered)
        renderRange(position, n);

    // Drain the engine's events for the record chain.
    writeScratchToOutput(buffer);
    // Count the block for the footer waveform preview.

    if (overrunDiagnosticsEnabled())
        reportOverrun(blockStartSeconds, n, sampleRate);
}

bool TOLVProcessor::renderRange(int start, int end)
{
    for (int chunkStart = start; chunkStart < end; chunkStart += engineMaxBlockFrames)
    {
        if (!renderSegment(chunkStart, std::min(engineMaxBlockFrames, end - chunkStart)))
        {
            clearScratchRange(scratchOutputLeft, chunkStart);
            clearScratchRange(scratchOutputRight, chunkStart);
            return false;
        }
    }
    return true;
}

bool TOLVProcessor::renderSegment(int start, int frames)
{
    // The engine renders here, from and into the scratch vectors offset by start.
    // Until then the segment passes its input through.
    std::copy_n(scratchInputLeft.begin() + start, frames, scratchOutputLeft.begin() + start);
    std::copy_n(scratchInputRight.begin() + start, frames, scratchOutputRight.begin() + start);
    return true;
}

void TOLVProcessor::copyInputToScratch(const juce::AudioBuffer<float>& buffer)
{
    const auto n = static_cast<size_t>(buffer.getNumSamples());
    for (auto* scratch : {&scratchInputLeft, &scratchInputRight, &scratchOutputLeft, &scratchOutputRight})
        scratch->resize(n);

    const int channels = buffer.getNumChannels();
    if (channels == 0)
    {
        std::fill(scratchInputLeft.begin(), scratchInputLeft.end(), 0.0);
        std::fill(scratchInputRight.begin(), scratchInputRight.end(), 0.0);
        return;
    }
    // A mono bus feeds its one channel to both engine inputs.
    const float* left = buffer.getReadPointer(0);
    const float* right = buffer.getReadPointer(channels > 1 ? 1 : 0);
    std::copy(left, left + n, scratchInputLeft.begin());
    std::copy(right, right + n, scratchInputRight.begin());
}

void TOLVProcessor::writeScratchToOutput(juce::AudioBuffer<float>& buffer) const
{
    const int channels = buffer.getNumChannels();
    if (channels > 0)
        std::copy(scratchOutputLeft.begin(), scratchOutputLeft.end(), buffer.getWritePointer(0));
    if (channels > 1)
        std::copy(scratchOutputRight.begin(), scratchOutputRight.end(), buffer.getWritePointer(1));
}

void TOLVProcessor::reportOverrun(double blockStartSeconds, int numSamples, double sampleRate)
{
    if (numSamples <= 0)
        return;
    const double now = nowSeconds();
    const double blockSeconds = numSamples / sampleRate;
    const double elapsed = now - blockStartSeconds;
    if (elapsed <= blockSeconds || now < nextOverrunLogTimeSeconds)
        return;

    std::fprintf(stderr, "[OVERRUN blockMs=%.3f elapsedMs=%.3f ratio=%.2f sr=%.1f frames=%d load=%d%%]\n",
                 1000.0 * blockSeconds, 1000.0 * elapsed, elapsed / blockSeconds, sampleRate, numSamples,
                 juce::roundToInt(loadMeasurer.getLoadAsPercentage()));
    nextOverrunLogTimeSeconds = now + kOverrunLogIntervalSeconds;
}

bool TOLVProcessor::overrunDiagnosticsEnabled()
{
    static const bool enabled = tolv::readDebugSwitch("TOLV_DEBUG_OVERRUNS");
    return enabled;
}

void TOLVProcessor::getStateInformation(juce::MemoryBlock&)
{
    // The state chunk is written here.
}

void TOLVProcessor::setStateInformation(const void*, int)
{
    // The state chunk is read here.
}

double TOLVProcessor::getCurrentAudioBlockLoadPercent() const
{
    return loadMeasurer.getLoadAsPercentage();
}

void TOLVProcessor::maybeRequestStandaloneMicrophonePermission()
{
    if (micPermissionRequested || shuttingDown || wrapperType != wrapperType_Standalone)
        return;
    micPermissionRequested = true;

    if (!juce::RuntimePermissions::isRequired(juce::RuntimePermissions::recordAudio))
    {
        juce::Logger::writeToLog("[lifecycle] mic permission request skipped: not required");
        return;
    }
    juce::Logger::writeToLog("[lifecycle] mic permission request: recordAudio");
    juce::RuntimePermissions::request(juce::RuntimePermissions::recordAudio,
                                      [](bool granted) {
                                          juce::Logger::writeToLog(
                                              "[lifecycle] mic permission result granted=" +
                                              juce::String(granted ? 1 : 0));
                                      });
}

juce::String TOLVProcessor::wrapperTypeForLog(WrapperType type)
{
    switch (type)
    {
    case wrapperType_VST:
        return "vst";
    case wrapperType_VST3:
        return "vst3";
    case wrapperType_AudioUnit:
        return "au";
    case wrapperType_AudioUnitv3:
        return "auv3";
    case wrapperType_AAX:
        return "aax";
    case wrapperType_Standalone:
        return "standalone";
    case wrapperType_Unity:
        return "unity";
    case wrapperType_LV2:
        return "lv2";
    case wrapperType_Undefined:
        break;
    }
    return "undefined";
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TOLVProcessor();
}
