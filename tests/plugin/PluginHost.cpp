/*
 * Implements the test host that loads the built VST3 and LV2 bundles through JUCE's format
 * manager, plus the helpers that tests apply to its instances. The constructor scans both bundles
 * once and keeps their descriptions, and load instantiates from those. render feeds an input
 * through an instance in varied block sizes and counts allocations only inside processBlock.
 * noise, allFinite and firstDifference make and check the buffers.
 */
#include "PluginHost.h"

#include "AllocationCounter.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <random>

namespace tolv::test
{

namespace
{
// TOLV.vst3/Contents/<arch>/TOLV.so
juce::File vst3Bundle()
{
    // Three steps up from the binary: its architecture folder, then Contents, then the bundle
    // itself.
    return juce::File(TOLV_TEST_VST3_BINARY).getParentDirectory().getParentDirectory().getParentDirectory();
}

// <folder>/TOLV.lv2/libTOLV.so
juce::File lv2Folder()
{
    // Two steps up: the .lv2 bundle, then the folder that holds it.
    return juce::File(TOLV_TEST_LV2_BINARY).getParentDirectory().getParentDirectory();
}
} // namespace

const char* formatName(PluginFormat format)
{
    return format == PluginFormat::Vst3 ? "VST3" : "LV2";
}

PluginHost::PluginHost()
{
    auto vst3 = std::make_unique<juce::VST3PluginFormat>();
    // If nothing is found, this list stays empty and load later reports the bundle as not found.
    vst3->findAllTypesForFile(vst3Descriptions, vst3Bundle().getFullPathName());
    // The manager takes ownership of the released format object.
    formatManager.addFormat(vst3.release());

    // A host's LV2 scan of a user folder: the bundle is found by its URI there.
    auto lv2 = std::make_unique<juce::LV2PluginFormat>();
    // The search must run first, so that findAllTypesForFile can resolve the URI to the scanned
    // bundle.
    lv2->searchPathsForPlugins(juce::FileSearchPath(lv2Folder().getFullPathName()), true, false);
    lv2->findAllTypesForFile(lv2Descriptions, TOLV_TEST_LV2_URI);
    formatManager.addFormat(lv2.release());
}

const juce::PluginDescription* PluginHost::describe(PluginFormat format)
{
    const auto& descriptions = format == PluginFormat::Vst3 ? vst3Descriptions : lv2Descriptions;
    // Only the first description is ever used.
    return descriptions.isEmpty() ? nullptr : descriptions.getFirst();
}

std::unique_ptr<juce::AudioPluginInstance> PluginHost::load(PluginFormat format, double sampleRate,
                                                            int maxBlockSize)
{
    const auto* description = describe(format);
    if (description == nullptr)
    {
        std::cerr << formatName(format) << " bundle not found\n";
        return nullptr;
    }
    juce::String error;
    auto instance = formatManager.createPluginInstance(*description, sampleRate, maxBlockSize, error);
    if (instance == nullptr)
        std::cerr << formatName(format) << " instantiation failed: " << error << '\n';
    return instance;
}

RenderResult render(juce::AudioPluginInstance& plugin, const juce::AudioBuffer<float>& input,
                    const std::vector<int>& blockSizes, const juce::MidiBuffer& midi)
{
    const int channels = input.getNumChannels();
    const int frames = input.getNumSamples();
    // blockSizes must not be empty, since its largest element is read here to size the scratch
    // block once.
    const int longest = *std::max_element(blockSizes.begin(), blockSizes.end());

    RenderResult result{juce::AudioBuffer<float>(channels, frames), 0};
    // When every size is zero the loop could never advance, so the unprocessed buffer is returned
    // at once.
    if (longest <= 0)
        return result;
    juce::AudioBuffer<float> block(channels, longest);
    juce::MidiBuffer blockMidi;
    blockMidi.ensureSize(8192);

    size_t next = 0;
    // next moves on even after a zero-frame block, so position advances at the next non-zero size.
    // For example, sizes {0, 1, 64} over 100 frames give blocks of 0, 1, 64, 0, 1 and 34.
    for (int position = 0; position < frames; next = (next + 1) % blockSizes.size())
    {
        const int size = std::min(blockSizes[next], frames - position);
        // avoidReallocating is true, so only the visible length changes and resizing makes no heap
        // call.
        block.setSize(channels, size, false, false, true);
        for (int channel = 0; channel < channels; ++channel)
            block.copyFrom(channel, 0, input, channel, position, size);
        blockMidi.clear();
        // Takes the events in [position, position + size) and shifts them by -position, so their
        // times are relative to the block.
        blockMidi.addEvents(midi, position, size, -position);

        // Counting covers only processBlock, so the harness's own copying is never counted.
        AllocationCounter::begin();
        plugin.processBlock(block, blockMidi);
        result.allocations += AllocationCounter::end();

        for (int channel = 0; channel < channels; ++channel)
            result.output.copyFrom(channel, position, block, channel, 0, size);
        position += size;
    }
    return result;
}

std::vector<int> blockSizesWithRandom(std::uint32_t seed, int randomCount, int maxSize)
{
    std::vector<int> sizes = kHostBlockSizes;
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> size(0, maxSize);
    for (int i = 0; i < randomCount; ++i)
        sizes.push_back(size(random));
    return sizes;
}

juce::AudioBuffer<float> noise(int channels, int frames, std::uint32_t seed, float amplitude)
{
    juce::AudioBuffer<float> buffer(channels, frames);
    // A fixed seed gives the same buffer on every run.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-amplitude, amplitude);
    for (int channel = 0; channel < channels; ++channel)
        for (int frame = 0; frame < frames; ++frame)
            buffer.setSample(channel, frame, sample(random));
    return buffer;
}

bool allFinite(const juce::AudioBuffer<float>& buffer)
{
    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
    {
        const float* samples = buffer.getReadPointer(channel);
        if (!std::all_of(samples, samples + buffer.getNumSamples(), [](float s) { return std::isfinite(s); }))
            return false;
    }
    return true;
}

int firstDifference(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    jassert(a.getNumChannels() == b.getNumChannels() && a.getNumSamples() == b.getNumSamples());
    // Scanning frame by frame, across all channels at each frame, returns the earliest differing
    // frame whichever channel it is in.
    for (int frame = 0; frame < a.getNumSamples(); ++frame)
        for (int channel = 0; channel < a.getNumChannels(); ++channel)
            if (a.getSample(channel, frame) != b.getSample(channel, frame))
                return frame;
    return -1;
}

} // namespace tolv::test
