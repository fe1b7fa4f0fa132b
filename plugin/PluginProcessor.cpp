#include "PluginProcessor.h"

#include "control/GlobalControls.h"
#include "editor/PluginEditor.h"

#include "engine/core/DebugSwitch.h"

#include <algorithm>
#include <cstdio>

using tolv::paddedLoopAllocationSeconds;

namespace
{
// The engine starts at these values, before the host announces its own.
constexpr double kInitialEngineSampleRate = 48000.0;
constexpr int kInitialEngineBlockFrames = 1024;
constexpr int kMinEngineBlockFrames = 32;
constexpr double kFallbackSampleRate = 48000.0;
constexpr double kOverrunLogIntervalSeconds = 0.1;
constexpr std::uint32_t kLoopCapacity = 16;
constexpr double kFirstLoopSeconds = 60.0;
constexpr double kFirstLoopStartSeconds = 10.0;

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
                         .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      controlClock(&nowSeconds)
{
    // Read the switch here so that the audio thread never pays for the first read.
    overrunDiagnosticsEnabled();
    loopCollection.attachControlRuntime(controlRuntime);
    loopCollection.setHooks({{}, {}, {}, [](const std::string& line) { juce::Logger::writeToLog(line); }});

    hostParameters.addTo(*this);
    initialiseEngine(kInitialEngineSampleRate, kInitialEngineBlockFrames);
    // The host's parameters act on the first loop until the user selects another.
    if (!loopCollection.slots().empty())
        setActiveControlLoop(loopCollection.slots().front().handle);
    if (controlRuntime.drainControlCommands(false))
        controlRuntime.markControlStateSnapshotDirty();
    maybeStartMonomeRuntime();
    refreshControlPolicyProfileFromEnv();
    controlRuntime.publishControlStateSnapshotFromRt();
    uiSnapshots.publishSnapshots();

    juce::Logger::writeToLog("[lifecycle] processor ctor complete");
}

TOLVProcessor::~TOLVProcessor()
{
    juce::Logger::writeToLog("[lifecycle] processor dtor begin");
    shuttingDown = true;
    juce::Logger::writeToLog("[lifecycle] processor dtor complete");
    monomeHost.reset();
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
    maybeStartMonomeRuntime();
    return new TOLVEditor(*this);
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
    loopCollection.slots().clear();
    if (!startEngine(sampleRate, blockSize))
        return false;
    engineInitialised = true;
    loopCollection.setEngineState(true, sampleRate);
    // Then: reset the record-control state and the grid's performance state.
    uiSnapshots.clearAllLoopSnapshots();
    loopCollection.publishMonomeLoopOrderSnapshotFromLoops();
    uiSnapshots.storeGlobalSnapshot(tolv::kGlobalDefaults);
    uiSnapshots.publishSnapshots();

    const auto frames = static_cast<std::uint32_t>(
        std::max(1.0, paddedLoopAllocationSeconds(kFirstLoopSeconds) * sampleRate));
    if (!createLoopWithBufferFrames(frames, nullptr, kFirstLoopSeconds, kFirstLoopStartSeconds).has_value())
        return false;
    // The first-run import of the embedded recording runs here.

    // The engine starts from the one table of global defaults, as the global
    // snapshot and the runtime global state do.
    tolv::applyGlobalStateToEngine(engine, tolv::runtimeGlobalStateFromSnapshot(tolv::kGlobalDefaults));
    return true;
}

bool TOLVProcessor::startEngine(double sampleRate, int blockSize)
{
    tolv::Engine::Configuration configuration;
    configuration.sampleRate = sampleRate;
    configuration.maxVoices = kLoopCapacity;
    configuration.maxBlockSize = static_cast<std::uint32_t>(std::max(kMinEngineBlockFrames, blockSize));
    if (!engine.initialize(configuration).ok())
        return false;
    engineSampleRate = sampleRate;
    engineMaxBlockFrames = static_cast<int>(configuration.maxBlockSize);
    return true;
}

bool TOLVProcessor::reinitialiseEngineKeepingLoops(double sampleRate, int blockSize)
{
    struct CarriedLoop
    {
        tolv::LoopSlot slot;
        tolv::LoopEditing::ExportSnapshot audio;
        tolv::Engine::LoopSettings settings;
        tolv::VoiceHandle newHandle;
    };
    auto& loops = loopCollection.slots();
    std::vector<CarriedLoop> carried;
    for (auto& slot : loops)
    {
        const auto audio = engine.captureLoopExport(slot.handle);
        const auto settings = engine.getLoopSettings(slot.handle);
        if (!audio.status.ok() || !settings.status.ok())
            return false;
        carried.push_back({std::move(slot), audio.value, settings.value, {}});
    }
    std::vector<std::vector<tolv::Engine::GainPair>> routes(
        carried.size(), std::vector<tolv::Engine::GainPair>(carried.size()));
    for (std::size_t d = 0; d < carried.size(); ++d)
        for (std::size_t s = 0; s < carried.size(); ++s)
            routes[d][s] = engine.getLoopRouteGain(carried[d].slot.handle, carried[s].slot.handle).value;
    const double oldRate = engineSampleRate;

    // A fresh engine drops every scheduled command of the old one.
    loops.clear();
    if (!startEngine(sampleRate, blockSize))
    {
        engineInitialised = false;
        return false;
    }
    loadMeasurer.reset(sampleRate, blockSize);
    loopCollection.setEngineState(true, sampleRate);

    bool allCarried = true;
    std::vector<std::pair<tolv::VoiceHandle, tolv::VoiceHandle>> moves;
    for (auto& loop : carried)
    {
        // The same buffer, so nothing is lost; its audio keeps the old rate and
        // plays at old / new so that its pitch and speed stay.
        auto& audio = loop.audio;
        tolv::Engine::LoopConfiguration c;
        c.bufferLeft = loop.slot.bufferLeft.data();
        c.bufferRight = loop.slot.bufferRight.data();
        c.bufferFrames = audio.bufferFrames;
        c.loopStartSeconds = audio.loopStartFrame / sampleRate;
        c.loopLengthSeconds = (audio.loopEndFrame - audio.loopStartFrame) / sampleRate;
        c.crossfadeTimeSeconds = loop.settings.crossfadeTimeSeconds;
        const auto created = engine.createLoop(c);
        tolv::Engine::LoopDumpData dump{audio.left.data(),
                                        audio.right.data(),
                                        audio.bufferFrames,
                                        audio.loopStartFrame,
                                        audio.loopEndFrame,
                                        audio.recordedStartFrame,
                                        audio.recordedEndFrame,
                                        static_cast<std::uint32_t>(std::llround(oldRate)),
                                        0};
        if (!created.status.ok() || !engine.loadLoopDump(created.value, dump).ok() ||
            !engine.applyLoopSettings(created.value, loop.settings).ok())
        {
            juce::Logger::writeToLog("[lifecycle] loop " + juce::String(loop.slot.loopNumber) +
                                     " could not be carried to the new sample rate");
            if (created.status.ok())
                engine.destroyLoop(created.value);
            allCarried = false;
            continue;
        }
        loop.newHandle = created.value;
        moves.emplace_back(loop.slot.handle, created.value);
        loop.slot.handle = created.value;
        loops.push_back(std::move(loop.slot));
    }
    for (std::size_t d = 0; d < carried.size(); ++d)
        for (std::size_t s = 0; s < carried.size(); ++s)
            if (d != s && carried[d].newHandle != tolv::kInvalidVoiceHandle &&
                carried[s].newHandle != tolv::kInvalidVoiceHandle)
                engine.setLoopRouteGain(carried[d].newHandle, carried[s].newHandle, routes[d][s].left,
                                        routes[d][s].right);
    // Every global setting as it stood, reverb included.
    tolv::applyGlobalStateToEngine(engine, tolv::runtimeGlobalStateFromSnapshot(uiSnapshots.globalSnapshot()));
    moveLoopRecords(moves, oldRate / sampleRate);
    loopCollection.publishMonomeLoopOrderSnapshotFromLoops();
    return allCarried;
}

void TOLVProcessor::prepareToPlay(double sampleRate, int samplesPerBlock)
{
    juce::Logger::writeToLog("[lifecycle] prepareToPlay wrapper=" + wrapperTypeForLog(wrapperType) +
                             " sampleRate=" + juce::String(sampleRate, 3) +
                             " block=" + juce::String(samplesPerBlock));
    loadMeasurer.reset(sampleRate, samplesPerBlock);
    // The MIDI pedal and note state is cleared here.
    initialiseEngine(sampleRate, samplesPerBlock);
    // Every time constant in the engine follows its rate: a host at another
    // rate gets a re-initialised engine with every loop carried across. Longer
    // host blocks need nothing: they are rendered in chunks.
    if (engineInitialised && sampleRate > 0.0 && sampleRate != engineSampleRate)
        reinitialiseEngineKeepingLoops(sampleRate, std::max(samplesPerBlock, engineMaxBlockFrames));

    // Blocks up to the announced size then never allocate on the audio thread.
    const auto capacity = static_cast<size_t>(std::max(samplesPerBlock, engineMaxBlockFrames));
    for (auto* scratch : {&scratchInputLeft, &scratchInputRight, &scratchOutputLeft, &scratchOutputRight})
        scratch->reserve(capacity);

    if (controlRuntime.drainControlCommands(false))
        controlRuntime.markControlStateSnapshotDirty();
    refreshControlPolicyProfileFromEnv();
    if (controlRuntime.controlStateSnapshotDirty() || uiSnapshots.hasUnpublishedChanges())
    {
        controlRuntime.publishControlStateSnapshotFromRt();
        uiSnapshots.publishSnapshots();
    }
    maybeStartMonomeRuntime();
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
    runControlStep(sampleRate);
    liveStateCapture.serviceAtBlockBoundary();
    // Grid: dispatch queued key events and run pattern playback.
    dispatchQueuedMonomeEvents();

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
    const tolv::Engine::DeinterleavedProcessContext context{
        scratchInputLeft.data() + start, scratchInputRight.data() + start, scratchOutputLeft.data() + start,
        scratchOutputRight.data() + start, static_cast<std::uint32_t>(frames)};
    return engine.processBlock(context).ok();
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
