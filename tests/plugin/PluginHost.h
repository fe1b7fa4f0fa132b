#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

namespace tolv::test
{

enum class PluginFormat
{
    Vst3,
    Lv2,
};

const char* formatName(PluginFormat format);

// Names the format in test output.
inline void PrintTo(PluginFormat format, std::ostream* os)
{
    *os << formatName(format);
}

// Loads the built plug-in bundles through JUCE's own hosting, the code path
// real hosts use. Needs a JUCE GUI initialiser alive on the calling thread.
class PluginHost
{
public:
    PluginHost();

    // Null when the bundle cannot be found or instantiated (the reason goes to
    // the test log).
    std::unique_ptr<juce::AudioPluginInstance> load(PluginFormat format, double sampleRate, int maxBlockSize);

private:
    const juce::PluginDescription* describe(PluginFormat format);

    juce::AudioPluginFormatManager formatManager;
    juce::OwnedArray<juce::PluginDescription> vst3Descriptions;
    juce::OwnedArray<juce::PluginDescription> lv2Descriptions;
};

struct RenderResult
{
    juce::AudioBuffer<float> output;
    // Calls of operator new made while processBlock ran.
    std::int64_t allocations = 0;
};

// Plays the input through the plug-in in consecutive blocks whose sizes are
// taken from blockSizes in turn (cycling; zero-sized blocks are passed on too)
// until the input is used up. MIDI events are given in input samples and are
// delivered in the block that holds them. The instance must be prepared for
// blocks as long as the longest size.
RenderResult render(juce::AudioPluginInstance& plugin, const juce::AudioBuffer<float>& input,
                    const std::vector<int>& blockSizes, const juce::MidiBuffer& midi = {});

// Block sizes every test covers, then `randomCount` random sizes in [0, maxSize].
std::vector<int> blockSizesWithRandom(std::uint32_t seed, int randomCount, int maxSize);

inline const std::vector<int> kHostBlockSizes{0, 1, 64, 1000, 1024, 2048, 4096};
inline constexpr int kMaxHostBlockSize = 4096;

// Deterministic white noise in [-amplitude, amplitude].
juce::AudioBuffer<float> noise(int channels, int frames, std::uint32_t seed, float amplitude = 0.5f);

bool allFinite(const juce::AudioBuffer<float>& buffer);

// The first frame whose samples differ in any channel, or -1 when equal.
int firstDifference(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b);

} // namespace tolv::test
