#pragma once

#include "PluginProcessorShared.h"
#include "control/ControlRuntime.h"
#include "firstrun/FirstRunBootstrap.h"
#include "loops/LoopCollection.h"
#include "midi/MidiInputMapper.h"
#include "parameters/HostParameters.h"
#include "recording/RecordingControl.h"
#include "snapshots/UiSnapshotStore.h"
#include "state/SessionCarryOver.h"
#include "state/LiveStateCapture.h"
#include "state/SessionStateChunk.h"
#include "waveform/FooterWaveformPreviewStore.h"

#include "engine/facade/Engine.h"
#include "grid/JuceMonomeHost.h"
#include "grid/SpscQueue.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <optional>
#include <vector>

// The host-facing processor. processBlock is the single place where the
// host's audio thread enters TOLV's own logic.
class TOLVProcessor : public juce::AudioProcessor
{
public:
    TOLVProcessor();
    ~TOLVProcessor() override;

    const juce::String getName() const override;
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    bool hasEditor() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override;
    double getTailLengthSeconds() const override { return 0.0; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    // One program, named: hosts list it as a preset.
    const juce::String getProgramName(int) override { return "Default"; }
    void changeProgramName(int, const juce::String&) override {}

    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    void prepareToPlay(double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;

    using AudioProcessor::processBlock;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    void getStateInformation(juce::MemoryBlock& destData) override;
    // The same, with what the save did (the host's save reports nothing).
    bool encodeStateInformation(juce::MemoryBlock& destData, tolv::state::LiveStateCapture::Report* report);
    void setStateInformation(const void* data, int sizeInBytes) override;

    tolv::Engine& getEngine() { return engine; }
    const std::vector<tolv::LoopSlot>& getLoops() const { return loopCollection.slots(); }
    double getEngineSampleRate() const { return engineSampleRate; }
    int getEngineMaxBlockFrames() const { return engineMaxBlockFrames; }

    double getCurrentAudioBlockLoadPercent() const;
    bool initialiseEngine(double sampleRate, int blockSize);

    void maybeRequestStandaloneMicrophonePermission();

    // ---- control runtime (PluginProcessorControlRuntime.cpp) ----
    using ControlClock = double (*)();
    // The clock of LFOs, window throttling and publication; the high-resolution
    // millisecond counter unless replaced (before processing starts).
    void setControlClock(ControlClock clock) { controlClock = clock; }
    tolv::control::ControlRuntime& getControlRuntime() { return controlRuntime; }
    // Audio thread: the control step of a block (drain, host automation, tick,
    // recording follow-up, publication), as processBlock runs it first.
    void runControlStep(double sampleRate);

    void setActiveControlLoop(std::optional<tolv::VoiceHandle> loop);
    void setRuntimeLoopControlState(tolv::VoiceHandle loop, const tolv::RuntimeLoopControlState& state);
    void setRuntimeGlobalControlState(const tolv::RuntimeGlobalControlState& state);
    void enqueueClearRuntimeLoopControlState(tolv::VoiceHandle loop);
    void enqueueReplaceAllControlState(std::optional<tolv::VoiceHandle> active,
                                       const tolv::RuntimeGlobalControlState& global,
                                       const std::vector<tolv::control::LoopControlStateEntry>& loops);
    void initializeRuntimeLoopControlState(tolv::VoiceHandle loop, const tolv::ImportLoopParams& params);
    void clearRuntimeLoopControlState(tolv::VoiceHandle loop);
    tolv::control::ControlSnapshotLease loadControlStateSnapshot() const;
    std::optional<tolv::VoiceHandle> getActiveControlLoop() const;
    std::optional<tolv::RuntimeLoopControlState> getRuntimeLoopControlState(tolv::VoiceHandle loop) const;
    tolv::RuntimeGlobalControlState getRuntimeGlobalControlState() const;
    // Message thread, processing suspended or before reading state to save it.
    void flushControlStateForSerializationOrSuspendedMutation();
    void refreshControlPolicyProfileFromEnv();

    // ---- host parameters: they drive the active control loop ----
    tolv::HostParameters& getHostParameters() { return hostParameters; }
    float getHostLoopAutomationValue(int param) const { return hostParameters.getHostLoopAutomationValue(param); }
    void setHostLoopAutomationValue(int param, float value) { hostParameters.setHostLoopAutomationValue(param, value); }
    void beginHostLoopAutomationGesture(int param) { hostParameters.beginHostLoopAutomationGesture(param); }
    void endHostLoopAutomationGesture(int param) { hostParameters.endHostLoopAutomationGesture(param); }
    void beginHostPanVolumeGesture() { hostParameters.beginHostPanVolumeGesture(); }
    void endHostPanVolumeGesture() { hostParameters.endHostPanVolumeGesture(); }
    void setHostPanVolumeForAutomation(float pan, float volumeDb)
    {
        hostParameters.setHostPanVolumeForAutomation(pan, volumeDb);
    }
    float getHostPanForAutomation() const { return hostParameters.getHostPanForAutomation(); }
    float getHostVolumeDbForAutomation() const { return hostParameters.getHostVolumeDbForAutomation(); }

    // ---- recording control (PluginProcessorRecording.cpp) ----
    // Audio thread (the grid) or suspended: the recording control itself.
    tolv::RecordingControl& getRecordingControl() { return recordingControl; }
    // Any thread: the toggle and the user stop run in the audio thread's next
    // control step. False when they could not be queued.
    bool toggleRecordingFromKeyboard(tolv::VoiceHandle loop);
    bool stopRecordingForLoopFromUser(tolv::VoiceHandle loop);
    bool isLoopRecordPrimed(tolv::VoiceHandle loop) const { return recordingControl.isLoopRecordPrimed(loop); }
    bool getRecordChainEnabled() const { return recordingControl.getRecordChainEnabled(); }
    bool getAutoTruncationEnabled() const { return recordingControl.getAutoTruncationEnabled(); }
    double getRecordThresholdDb() const { return recordingControl.getRecordThresholdDb(); }

    // ---- UI snapshots (PluginProcessorControlRuntime.cpp) ----
    std::optional<tolv::LoopUiSnapshot> getLoopUiSnapshot(tolv::VoiceHandle loop) const;
    void setRuntimeLoopUiState(tolv::VoiceHandle loop, const tolv::RuntimeLoopUiState& state);
    void clearRuntimeLoopUiState(tolv::VoiceHandle loop);
    tolv::GlobalUiSnapshot getGlobalUiSnapshot() const;
    void setRuntimeGlobalUiState(const tolv::RuntimeGlobalUiState& state);

    // ---- loops (PluginProcessorLoops.cpp); structural ones suspend processing ----
    tolv::LoopCollection& getLoopCollection() { return loopCollection; }
    std::optional<tolv::VoiceHandle> createLoop();
    // Core creation: call with processing suspended (or before it starts).
    std::optional<tolv::VoiceHandle> createLoopWithBufferFrames(std::uint32_t frames, juce::String* errorText,
                                                                std::optional<double> lengthSeconds = {},
                                                                std::optional<double> startSeconds = {},
                                                                std::optional<std::uint8_t> loopNumber = {});
    std::optional<tolv::VoiceHandle> duplicateLoop(tolv::VoiceHandle source);
    bool deleteLoop(tolv::VoiceHandle loop);
    bool applyLoopCommandBatch(tolv::VoiceHandle loop, const tolv::LoopCommandBatch& batch, juce::String* errorText);
    bool applyLoopControls(tolv::VoiceHandle loop, const tolv::ImportLoopParams& params,
                           tolv::LoopWindowMode windowMode, bool applyParameters, juce::String* errorText);
    bool importAudioReaderToLoop(juce::AudioFormatReader& reader, tolv::VoiceHandle target,
                                 std::optional<tolv::VoiceHandle>* newHandle, const tolv::ImportLoopParams* params,
                                 juce::String* errorText);
    bool importAudioFileToLoop(const juce::File& file, tolv::VoiceHandle target,
                               std::optional<tolv::VoiceHandle>* newHandle, const tolv::ImportLoopParams* params,
                               juce::String* errorText);
    bool replaceLoopsFromPreset(const std::vector<tolv::PresetLoopSpec>& specs, juce::String* resultText);
    std::optional<std::uint8_t> nextAvailableLoopNumber() const;
    std::optional<std::uint8_t> getLoopNumber(tolv::VoiceHandle loop) const;
    // The loop handles in loop-number order; any thread.
    std::vector<tolv::VoiceHandle> getLoopHandles() const;
    tolv::LoopOrderSnapshot loadMonomeLoopOrderSnapshot() const;

    static juce::String wrapperTypeForLog(WrapperType type);

    // ---- first run (firstrun/): the startup policy follows the wrapper type ----
    WrapperType resolvedWrapperTypeForStartupPolicy() const { return firstRun.resolvedWrapperTypeForStartupPolicy(); }
    // The editor's constructor asks once whether to apply the last used preset.
    bool consumeStartupPresetApplyToken() { return firstRun.consumeStartupPresetApplyToken(); }

    // ---- footer waveform preview (waveform/) ----
    // Any thread: the loop whose preview the editor or the grid wants, or none.
    void setFooterWaveformLoop(std::optional<tolv::VoiceHandle> loop) { footerWaveform.setFooterWaveformLoop(loop); }
    // Message thread: recomputes the preview when it is due.
    void serviceFooterWaveformPreviewNonAudio();
    std::optional<tolv::FooterWaveformPreview> getFooterWaveformPreview(tolv::VoiceHandle loop) const
    {
        return footerWaveform.getFooterWaveformPreview(loop);
    }

    // Grid: one key event on its way from the grid worker to the audio thread.
    struct MonomeQueuedEvent
    {
        std::uint8_t kind = 0; // 0: a key of the grid
        std::uint32_t x = 0;
        std::uint32_t y = 0;
        bool pressed = false;
        std::uint32_t tile = 0;
        double timeSeconds = 0.0;
    };

    struct MonomeConnectionStatus
    {
        bool connected = false;
        std::int32_t cols = 0;
        std::int32_t rows = 0;
        juce::String label;
    };

    // Creates the grid host once and (re)starts it; message thread.
    void maybeStartMonomeRuntime();
    // Grid worker thread: the host's key and render callbacks.
    void enqueueMonomeNoteEvent(std::uint32_t x, std::uint32_t y, bool pressed);
    void fillMonomeEnvelopeGrid(int cols, int rows, std::vector<float>& levels);
    MonomeConnectionStatus getMonomeConnectionState() const;

private:
    // Re-initialises the engine for another rate and carries the whole session
    // across. On failure the session is rebuilt at the old rate on the same buffers.
    bool reinitialiseEngineKeepingLoops(double sampleRate, int blockSize);
    bool restartEngineWithSession(tolv::state::SessionCarryOver& carry, double sampleRate, int blockSize,
                                  std::string& error);
    // Initialises the engine (every loop in it is discarded) and records its rate and block.
    bool startEngine(double sampleRate, int blockSize);
    double loopSampleRate() const;

    // Renders [start, end) in chunks no longer than the engine's maximum block.
    // On a failing chunk everything from its start to the end of the block is
    // silenced, so the output never carries raw input, and false is returned.
    bool renderRange(int start, int end);
    bool renderSegment(int start, int frames);
    void copyInputToScratch(const juce::AudioBuffer<float>& buffer);
    void writeScratchToOutput(juce::AudioBuffer<float>& buffer) const;
    void reportOverrun(double blockStartSeconds, int numSamples, double sampleRate);

    static bool overrunDiagnosticsEnabled();

    // Audio thread: starts and stops DAW-synced loops on host transport changes.
    void syncLoopsToHostTransport();
    // Audio thread: takes every queued grid event without waiting.
    void dispatchQueuedMonomeEvents();
    // Swaps decoded audio into the target under suspended processing.
    bool installImportedAudio(tolv::VoiceHandle target, tolv::ImportedLoopAudio&& decoded,
                              std::optional<tolv::VoiceHandle>* newHandle, const tolv::ImportLoopParams* params,
                              juce::String* errorText);

    tolv::Engine engine;
    bool shuttingDown = false;
    bool micPermissionRequested = false;
    bool engineInitialised = false;
    tolv::UiSnapshotStore uiSnapshots;
    tolv::LoopCollection loopCollection{engine, uiSnapshots};
    tolv::control::ControlRuntime controlRuntime{loopCollection};
    tolv::RecordingControl recordingControl{engine, loopCollection, uiSnapshots, controlRuntime};
    tolv::MidiInputMapper midiInput{engine, loopCollection, controlRuntime, uiSnapshots};
    // The host's state chunk (PluginProcessorState.cpp).
    tolv::state::SessionStateChunk sessionState{
        engine, loopCollection, uiSnapshots, controlRuntime,
        {[this] { flushControlStateForSerializationOrSuspendedMutation(); },
         [](const std::string& line) { juce::Logger::writeToLog(line); }}};
    // Host saves run beside the audio thread, which serves them between blocks.
    tolv::state::LiveStateCapture liveStateCapture{
        engine, loopCollection, controlRuntime, sessionState, {[this](bool hold) { suspendProcessing(hold); }}};
    tolv::HostParameters hostParameters;
    ControlClock controlClock;
    tolv::FirstRunBootstrap firstRun{wrapperType};
    tolv::FooterWaveformPreviewStore footerWaveform{engine, loopCollection};

    std::vector<double> scratchInputLeft;
    std::vector<double> scratchInputRight;
    std::vector<double> scratchOutputLeft;
    std::vector<double> scratchOutputRight;

    juce::AudioProcessLoadMeasurer loadMeasurer;
    double nextOverrunLogTimeSeconds = 0.0;
    double engineSampleRate = 0.0;
    int engineMaxBlockFrames = 0;

    // Filled by the grid worker, emptied by the audio thread; a full queue drops new keys.
    tolv::monome::SpscQueue<MonomeQueuedEvent, 1024> monomeEventQueue;
    // Stopped first in the destructor, so its worker never calls back into a part-destroyed processor.
    std::unique_ptr<JuceMonomeHost> monomeHost;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TOLVProcessor)
};
