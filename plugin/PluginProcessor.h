#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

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
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}

    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    void prepareToPlay(double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;

    using AudioProcessor::processBlock;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;

    double getCurrentAudioBlockLoadPercent() const;
    bool initialiseEngine(double sampleRate, int blockSize);
    void maybeRequestStandaloneMicrophonePermission();

    static juce::String wrapperTypeForLog(WrapperType type);

private:
    // Renders [start, end) in chunks no longer than the engine's maximum block.
    // On a failing chunk everything from its start to the end of the block is
    // silenced, so the output never carries raw input, and false is returned.
    bool renderRange(int start, int end);
    bool renderSegment(int start, int frames);
    void copyInputToScratch(const juce::AudioBuffer<float>& buffer);
    void writeScratchToOutput(juce::AudioBuffer<float>& buffer) const;
    void reportOverrun(double blockStartSeconds, int numSamples, double sampleRate);

    static bool overrunDiagnosticsEnabled();

    bool shuttingDown = false;
    bool micPermissionRequested = false;
    bool engineInitialised = false;

    std::vector<double> scratchInputLeft;
    std::vector<double> scratchInputRight;
    std::vector<double> scratchOutputLeft;
    std::vector<double> scratchOutputRight;

    juce::AudioProcessLoadMeasurer loadMeasurer;
    double nextOverrunLogTimeSeconds = 0.0;
    double engineSampleRate = 0.0;
    int engineMaxBlockFrames = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TOLVProcessor)
};
