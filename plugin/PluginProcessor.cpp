/*
 * TOLVProcessor builds the loop engine, carries the session across sample-rate changes and renders
 * each host block. The constructor wires the loop collection's hooks to recording control, MIDI
 * input and logging, then initialises the engine at default values. prepareToPlay initialises the
 * engine only if that did not happen yet. It rebuilds the engine with every loop kept when the
 * rate differs, and reserves the scratch buffers. processBlock runs the control step and grid
 * dispatch, copies input to scratch, and renders in segments cut at MIDI events and at the
 * record-start crossing. It then copies scratch to the output.
 */
#include "PluginProcessor.h"

#include "control/GlobalControls.h"
#include "editor/PluginEditor.h"

#include "engine/core/DebugSwitch.h"

#include <algorithm>
#include <cstdio>
#include <utility>

using tolv::paddedLoopAllocationSeconds;

namespace
{
// The engine starts at these values, before the host announces its own.
constexpr double kInitialEngineSampleRate = 48000.0;
constexpr int kInitialEngineBlockFrames = 1024;
// The engine's largest block is never below 32 frames. A host announcing 16 still gets an engine
// built for 32.
constexpr int kMinEngineBlockFrames = 32;
constexpr double kFallbackSampleRate = 48000.0;
// Limits OVERRUN lines on stderr to at most one per 0.1 s.
constexpr double kOverrunLogIntervalSeconds = 0.1;
// Becomes the engine's maxVoices, so at most 16 loops play at once.
constexpr std::uint32_t kLoopCapacity = 16;
constexpr double kFirstLoopSeconds = 60.0;
constexpr double kFirstLoopStartSeconds = 10.0;

double nowSeconds()
{
    return juce::Time::getMillisecondCounterHiRes() / 1000.0;
}

// Zeroes from start to the end of the vector. After a failed chunk, this leaves silence from that
// chunk on instead of stale samples.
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
    // The four hooks, in order: refresh the record-chain loop order, release MIDI notes held on a
    // loop, start recording for a loop, and write a log line.
    loopCollection.setHooks({[this] { recordingControl.refreshRecordChainLoopOrder(); },
                             [this](tolv::VoiceHandle loop) { midiInput.releaseNotesForLoop(loop); },
                             [this](tolv::VoiceHandle loop) { recordingControl.startRecordingForLoop(loop); },
                             [](const std::string& line) { juce::Logger::writeToLog(line); }});

    hostParameters.addTo(*this);
    initialiseEngine(kInitialEngineSampleRate, kInitialEngineBlockFrames);
    // The host's parameters act on the first loop until the user selects another.
    if (!loopCollection.slots().empty())
        setActiveControlLoop(loopCollection.slots().front().handle);
    // drainControlCommands(false) reports whether queued commands changed control state. The dirty
    // flag is set so the snapshot published below reflects them.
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
    // Releases the grid host inside the destructor body, so it goes before any other member is
    // destroyed.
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
    // Input and output must match, and each must be mono or stereo. For example, mono in with
    // stereo out is rejected.
    if (layouts.getMainInputChannelSet() != output)
        return false;
    return output == juce::AudioChannelSet::mono() || output == juce::AudioChannelSet::stereo();
}

bool TOLVProcessor::initialiseEngine(double sampleRate, int blockSize)
{
    // Written as !(sampleRate > 0.0) so a NaN rate is rejected along with zero and negative rates.
    if (blockSize < 1 || !(sampleRate > 0.0))
        return false;
    // Only the first valid call builds the engine. Later calls return true without looking at the
    // rate; rate changes go through reinitialiseEngineKeepingLoops.
    if (engineInitialised)
        return true;

    loadMeasurer.reset(sampleRate, blockSize);
    loopCollection.slots().clear();
    if (!startEngine(sampleRate, blockSize))
        return false;
    engineInitialised = true;
    loopCollection.setEngineState(true, sampleRate);
    recordingControl.setEngineInitialised(true);
    // Then: reset the record-control state and the grid's performance state.
    uiSnapshots.clearAllLoopSnapshots();
    loopCollection.publishMonomeLoopOrderSnapshotFromLoops();
    uiSnapshots.storeGlobalSnapshot(tolv::kGlobalDefaults);
    recordingControl.reset();
    uiSnapshots.publishSnapshots();

    // At least one frame. The padded length from paddedLoopAllocationSeconds is multiplied by the
    // rate, so at 48000 Hz each padded second is 48000 frames.
    const auto frames = static_cast<std::uint32_t>(
        std::max(1.0, paddedLoopAllocationSeconds(kFirstLoopSeconds) * sampleRate));
    const auto firstLoop = createLoopWithBufferFrames(frames, nullptr, kFirstLoopSeconds, kFirstLoopStartSeconds);
    // If the loop cannot be created, the engine still counts as initialised; only the first loop,
    // its import and the global defaults are skipped.
    if (!firstLoop.has_value())
        return false;
    firstRun.runFirstRunImport(*this, *firstLoop);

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
    // The larger of the floor and the host block. A host block of 16 gives 32; a block of 512
    // gives 512.
    configuration.maxBlockSize = static_cast<std::uint32_t>(std::max(kMinEngineBlockFrames, blockSize));
    if (!engine.initialize(configuration).ok())
        return false;
    engineSampleRate = sampleRate;
    engineMaxBlockFrames = static_cast<int>(configuration.maxBlockSize);
    // The fresh engine holds none of the global settings pushed into the old one.
    controlRuntime.forgetPushedGlobalSettings();
    return true;
}

bool TOLVProcessor::reinitialiseEngineKeepingLoops(double sampleRate, int blockSize)
{
    // capture() copies the session. When it fails or runs out of memory, nothing has been touched
    // yet, so the engine keeps running at the old rate.
    tolv::state::SessionCarryOver carry(engine, loopCollection, sessionState);
    std::string error;
    try
    {
        if (!carry.capture(error))
        {
            juce::Logger::writeToLog("[lifecycle] sample rate stays: session not captured: " + juce::String(error));
            return false;
        }
    }
    catch (const std::bad_alloc&)
    {
        juce::Logger::writeToLog("[lifecycle] sample rate stays: not enough memory to capture the session");
        return false;
    }

    // From here every loop's buffers are held by the carry or by a loop, never freed.
    const double oldRate = engineSampleRate;
    const int oldBlockSize = engineMaxBlockFrames;
    bool detached = false;
    try
    {
        // If detach() throws, detached stays false and its message becomes the error. Control then
        // goes straight to the recovery path.
        carry.detach();
        detached = true;
    }
    catch (const std::exception& failure)
    {
        error = failure.what();
    }
    if (detached && restartEngineWithSession(carry, sampleRate, blockSize, error))
        return true;
    juce::Logger::writeToLog("[lifecycle] sample rate change to " + juce::String(sampleRate, 3) +
                             " failed, the session stays at " + juce::String(oldRate, 3) + ": " + juce::String(error));
    try
    {
        carry.reclaim();
    }
    catch (const std::exception&)
    {
        // The buffers are back before any loop is removed; the restore removes the rest.
    }
    // A second failure leaves the engine uninitialised. processBlock then outputs silence, and the
    // next prepareToPlay rebuilds the engine from scratch through initialiseEngine.
    if (!restartEngineWithSession(carry, oldRate, oldBlockSize, error))
    {
        engineInitialised = false;
        recordingControl.setEngineInitialised(false);
        juce::Logger::writeToLog("[lifecycle] session not restored at " + juce::String(oldRate, 3) + ": " +
                                 juce::String(error));
    }
    // The result is false whenever the new rate was not reached, even when the old session came
    // back.
    return false;
}

bool TOLVProcessor::restartEngineWithSession(tolv::state::SessionCarryOver& carry, double sampleRate, int blockSize,
                                             std::string& error)
{
    try
    {
        // Any std::exception thrown while starting, resetting or restoring is turned into error
        // text and a false result, so callers only check the return value.
        if (!startEngine(sampleRate, blockSize))
        {
            error = "the engine did not start";
            return false;
        }
        loopCollection.setEngineState(true, sampleRate);
        // Recordings do not carry over; neither do their pending starts and chain.
        recordingControl.reset();
        return carry.restore(error);
    }
    catch (const std::exception& failure)
    {
        error = failure.what();
        return false;
    }
}

void TOLVProcessor::prepareToPlay(double sampleRate, int samplesPerBlock)
{
    juce::Logger::writeToLog("[lifecycle] prepareToPlay wrapper=" + wrapperTypeForLog(wrapperType) +
                             " sampleRate=" + juce::String(sampleRate, 3) +
                             " block=" + juce::String(samplesPerBlock));
    loadMeasurer.reset(sampleRate, samplesPerBlock);
    midiInput.resetNoteState();
    // Normally a no-op, since the constructor already built the engine at 48000 Hz with 1024
    // frames. For example, a host at 44100 Hz with 512-frame blocks then triggers a rebuild at
    // 44100 with max(512, 1024) = 1024 frames.
    initialiseEngine(sampleRate, samplesPerBlock);
    // Every time constant in the engine follows its rate: a host at another
    // rate gets a re-initialised engine with every loop carried across. Longer
    // host blocks need nothing: they are rendered in chunks.
    if (engineInitialised && sampleRate > 0.0 && sampleRate != engineSampleRate)
        reinitialiseEngineKeepingLoops(sampleRate, std::max(samplesPerBlock, engineMaxBlockFrames));

    // Blocks up to the announced size then never allocate on the audio thread.
    const auto capacity = static_cast<size_t>(std::max(samplesPerBlock, engineMaxBlockFrames));
    // Reserves the larger of the host block and the engine block. copyInputToScratch then resizes
    // within this capacity.
    for (auto* scratch : {&scratchInputLeft, &scratchInputRight, &scratchOutputLeft, &scratchOutputRight})
        scratch->reserve(capacity);

    if (controlRuntime.drainControlCommands(false))
        controlRuntime.markControlStateSnapshotDirty();
    refreshControlPolicyProfileFromEnv();
    // Snapshots are republished only when commands, the policy profile or UI state changed
    // something.
    if (controlRuntime.controlStateSnapshotDirty() || uiSnapshots.hasUnpublishedChanges())
    {
        controlRuntime.publishControlStateSnapshotFromRt();
        uiSnapshots.publishSnapshots();
    }
    // Also called from the constructor and from createEditor, so every one of those entry points
    // can start the grid runtime.
    maybeStartMonomeRuntime();
}

void TOLVProcessor::releaseResources()
{
    juce::Logger::writeToLog("[lifecycle] releaseResources wrapper=" + wrapperTypeForLog(wrapperType));
    // Only held-note state is dropped; the engine and its loops stay as they are until the next
    // prepareToPlay.
    midiInput.resetNoteState();
}

void TOLVProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // The clock is read only when overrun diagnostics are on; otherwise the value is unused.
    const double blockStartSeconds = overrunDiagnosticsEnabled() ? nowSeconds() : 0.0;
    juce::ScopedNoDenormals noDenormals;
    juce::AudioProcessLoadMeasurer::ScopedTimer loadTimer(loadMeasurer, buffer.getNumSamples());

    const int n = buffer.getNumSamples();
    // Clears output channels that have no matching input, so leftover data in them cannot reach
    // the output.
    for (int channel = getTotalNumInputChannels(); channel < buffer.getNumChannels(); ++channel)
        buffer.clear(channel, 0, n);

    if (!engineInitialised)
    {
        buffer.clear();
        return;
    }

    syncLoopsToHostTransport();
    // getSampleRate() is 0 before the host prepares the processor, so the control step then works
    // at 48000 Hz.
    const double sampleRate = getSampleRate() > 0.0 ? getSampleRate() : kFallbackSampleRate;
    runControlStep(sampleRate);
    liveStateCapture.serviceAtBlockBoundary();
    // Grid: dispatch queued key events and run pattern playback.
    dispatchQueuedMonomeEvents();

    copyInputToScratch(buffer);
    // The split point where pending record starts trigger, or -1.
    int recordStartFrame =
        recordingControl.findRecordStartFrame(scratchInputLeft.data(), scratchInputRight.data(), n);
    // If the pending crossing lies before end, this renders up to it, triggers the record starts
    // there, and resets it to -1 so it fires only once. For example, with a crossing at 100 and an
    // event at 300, it renders 0–100, triggers, then the caller renders 100–300. With an event at
    // 50, nothing happens yet.
    auto renderUpToRecordStart = [&](int& position, int end) {
        if (recordStartFrame < 0 || end < recordStartFrame)
            return true;
        const int start = std::exchange(recordStartFrame, -1);
        if (!renderRange(position, start))
            return false;
        recordingControl.triggerPendingRecordStarts();
        position = start;
        return true;
    };

    // Segments are cut at every MIDI event, so each event acts at its exact sample.
    midiInput.releaseNotesOnRetunedLoops();
    bool midiChangedControl = false;
    int position = 0;
    bool rendered = true;
    for (const auto event : midi)
    {
        // Out-of-range event positions are clamped to the block's edges, 0 or n.
        const int eventPosition = juce::jlimit(0, n, event.samplePosition);
        // A threshold crossing before the event renders up to it and triggers
        // the pending record starts first.
        rendered = renderUpToRecordStart(position, eventPosition) && renderRange(position, eventPosition);
        if (!rendered)
            break;
        position = eventPosition;
        // handleMidiMessage sits before the || so it runs for every event, even after an earlier
        // one already changed control state.
        midiChangedControl = midiInput.handleMidiMessage(event.data, event.numBytes) || midiChangedControl;
    }
    // A threshold crossing after the last event renders up to it and triggers first.
    if (rendered && renderUpToRecordStart(position, n))
        renderRange(position, n);
    if (midiChangedControl)
        controlRuntime.markControlStateSnapshotDirty();

    // Even after a failed segment: the engine's event queue must not fill up.
    recordingControl.drainEngineEventsForRecordChain();
    writeScratchToOutput(buffer);
    // Count the block for the footer waveform preview.
    footerWaveform.countAudioBlock();

    if (overrunDiagnosticsEnabled())
        reportOverrun(blockStartSeconds, n, sampleRate);
}

bool TOLVProcessor::renderRange(int start, int end)
{
    // Splits the range into engine-sized chunks. For example, 2500 frames with a 1024-frame engine
    // block render as 1024, 1024 and 452.
    for (int chunkStart = start; chunkStart < end; chunkStart += engineMaxBlockFrames)
    {
        if (!renderSegment(chunkStart, std::min(engineMaxBlockFrames, end - chunkStart)))
        {
            // Chunks before the failed one keep their audio; from the failed chunk to the end of
            // the block becomes silence.
            clearScratchRange(scratchOutputLeft, chunkStart);
            clearScratchRange(scratchOutputRight, chunkStart);
            return false;
        }
    }
    return true;
}

bool TOLVProcessor::renderSegment(int start, int frames)
{
    // Points the engine at the scratch buffers offset by start, so each segment writes in place
    // into the block-length vectors.
    const tolv::Engine::DeinterleavedProcessContext context{
        scratchInputLeft.data() + start, scratchInputRight.data() + start, scratchOutputLeft.data() + start,
        scratchOutputRight.data() + start, static_cast<std::uint32_t>(frames)};
    return engine.processBlock(context).ok();
}

void TOLVProcessor::copyInputToScratch(const juce::AudioBuffer<float>& buffer)
{
    const auto n = static_cast<size_t>(buffer.getNumSamples());
    // Output vectors are resized here too, so renderRange can write any frame of the block. Within
    // the capacity reserved in prepareToPlay, this does not allocate.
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
    // With one channel, both pointers read channel 0.
    const float* right = buffer.getReadPointer(channels > 1 ? 1 : 0);
    std::copy(left, left + n, scratchInputLeft.begin());
    std::copy(right, right + n, scratchInputRight.begin());
}

void TOLVProcessor::writeScratchToOutput(juce::AudioBuffer<float>& buffer) const
{
    // Only the first two output channels are written, since the engine renders stereo.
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
    // Logs only when the block took longer than its own duration and the rate limit has passed.
    // For example, 512 frames at 48000 Hz last 10.667 ms; an elapsed time of 12 ms gives a ratio
    // of 1.12.
    if (elapsed <= blockSeconds || now < nextOverrunLogTimeSeconds)
        return;

    std::fprintf(stderr, "[OVERRUN blockMs=%.3f elapsedMs=%.3f ratio=%.2f sr=%.1f frames=%d load=%d%%]\n",
                 1000.0 * blockSeconds, 1000.0 * elapsed, elapsed / blockSeconds, sampleRate, numSamples,
                 juce::roundToInt(loadMeasurer.getLoadAsPercentage()));
    nextOverrunLogTimeSeconds = now + kOverrunLogIntervalSeconds;
}

void TOLVProcessor::serviceFooterWaveformPreviewNonAudio()
{
    footerWaveform.serviceFooterWaveformPreviewNonAudio(getSampleRate(), nowSeconds());
}

bool TOLVProcessor::overrunDiagnosticsEnabled()
{
    // The switch is read once into a function-local static; later calls return the cached value.
    static const bool enabled = tolv::readDebugSwitch("TOLV_DEBUG_OVERRUNS");
    return enabled;
}

double TOLVProcessor::getCurrentAudioBlockLoadPercent() const
{
    return loadMeasurer.getLoadAsPercentage();
}

void TOLVProcessor::maybeRequestStandaloneMicrophonePermission()
{
    // Asks at most once, only in the standalone wrapper, and not while the processor is shutting
    // down.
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

// Short wrapper names for the lifecycle log lines. Any value without a case, including Undefined,
// logs as "undefined".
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

// JUCE's factory entry point; each call creates a new processor, and ownership passes to the
// caller.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TOLVProcessor();
}
