// Importing a five-minute stereo 48 kHz file into a loop, against JUCE's own
// plain decode of the same file into a float buffer, in the same run.

#include "RatioReport.h"

#include "plugin/PluginProcessor.h"

#include <cmath>
#include <memory>

namespace
{

constexpr double kRate = 48000.0;
// 300 seconds at 48 kHz is 14,400,000 frames, which still fits in an int.
constexpr int kFrames = static_cast<int>(300 * kRate);
// Every benchmark stores its per-frame figure under this one name, and the reporter in main reads
// that same name.
constexpr const char* kCounter = "seconds_per_frame";

juce::File benchFolder()
{
    // The lambda runs once per process, so every caller gets the same folder, created on first
    // use.
    static const juce::File folder = [] {
        auto f = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("tolv-import-bench");
        f.createDirectory();
        return f;
    }();
    return folder;
}

// The same five minutes of a chord with a little noise, written once per format.
juce::File benchFile(juce::AudioFormat& format, const char* name)
{
    const auto file = benchFolder().getChildFile(name);
    // Only the first call for a given name writes the file; later calls in the same run reuse it,
    // so no benchmark pays for writing.
    if (file.existsAsFile())
        return file;
    // The writer is given the released output stream and writes 48 kHz, 2-channel, 16-bit audio.
    std::unique_ptr<juce::AudioFormatWriter> writer(
        format.createWriterFor(file.createOutputStream().release(), kRate, 2, 16, {}, 0));
    // The chunk is one second long, and 14,400,000 / 48,000 = 300, so the loop writes exactly
    // kFrames with no partial chunk.
    juce::AudioBuffer<float> chunk(2, 48000);
    // A fixed seed makes the noise the same in every file written.
    juce::Random random(1);
    for (int done = 0; done < kFrames; done += chunk.getNumSamples())
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < chunk.getNumSamples(); ++i)
            {
                // Time comes from the absolute frame index, so the sine runs on across chunk
                // edges. Channel 0 is 220 Hz and channel 1 is 330 Hz.
                const double t = (done + i) / kRate;
                chunk.setSample(c, i,
                                static_cast<float>(0.3 * std::sin(6.2831853 * (220.0 + 110.0 * c) * t) +
                                                   0.01 * (random.nextFloat() - 0.5f)));
            }
        writer->writeFromAudioSampleBuffer(chunk, 0, chunk.getNumSamples());
    }
    return file;
}

juce::File wavFile()
{
    juce::WavAudioFormat format;
    return benchFile(format, "five-minutes.wav");
}

juce::File flacFile()
{
    juce::FlacAudioFormat format;
    return benchFile(format, "five-minutes.flac");
}

// Decoding needs somewhere to go: fresh memory each time, as an import has,
// or (the decode alone) one buffer touched before the timing.
void plainDecode(benchmark::State& state, const juce::File& file, bool freshBuffer)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    // The reused buffer is allocated and cleared before the timed loop, so its memory is already
    // touched.
    juce::AudioBuffer<float> reused(2, kFrames);
    reused.clear();
    for (auto _ : state)
    {
        // When freshBuffer is false this buffer has zero size, so the loop allocates nothing.
        juce::AudioBuffer<float> fresh(freshBuffer ? 2 : 0, freshBuffer ? kFrames : 0);
        auto& audio = freshBuffer ? fresh : reused;
        // A new reader is created on each iteration, so opening the file is part of the timed
        // cost.
        std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
        reader->read(&audio, 0, kFrames, 0, true, true);
        // This keeps the decoded samples observable, so the read cannot be optimised away.
        benchmark::DoNotOptimize(audio.getReadPointer(0));
    }
    state.counters[kCounter] = tolv::bench::secondsPerUnit(kFrames);
}

void importIntoLoop(benchmark::State& state, const juce::File& file)
{
    TOLVProcessor processor;
    processor.prepareToPlay(kRate, 512);
    // The first import goes into the first loop the processor reports.
    auto target = processor.getLoops().front().handle;
    for (auto _ : state)
    {
        std::optional<tolv::VoiceHandle> imported;
        juce::String error;
        // On failure the error text is reported and the loop stops.
        if (!processor.importAudioFileToLoop(file, target, &imported, nullptr, &error))
        {
            state.SkipWithError(error.toRawUTF8());
            break;
        }
        // The next iteration imports into the handle this import returned.
        target = *imported;
    }
    state.counters[kCounter] = tolv::bench::secondsPerUnit(kFrames);
}

void BM_JuceDecodeWav(benchmark::State& state)
{
    plainDecode(state, wavFile(), true);
}
// Setting the iteration count makes the registered name end in "/iterations:3", and main refers to
// the decode runs by that full name.
BENCHMARK(BM_JuceDecodeWav)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_JuceDecodeWavIntoTouchedBuffer(benchmark::State& state)
{
    plainDecode(state, wavFile(), false);
}
BENCHMARK(BM_JuceDecodeWavIntoTouchedBuffer)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImportWav(benchmark::State& state)
{
    importIntoLoop(state, wavFile());
}
BENCHMARK(BM_ImportWav)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_JuceDecodeFlac(benchmark::State& state)
{
    plainDecode(state, flacFile(), true);
}
BENCHMARK(BM_JuceDecodeFlac)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_JuceDecodeFlacIntoTouchedBuffer(benchmark::State& state)
{
    plainDecode(state, flacFile(), false);
}
BENCHMARK(BM_JuceDecodeFlacIntoTouchedBuffer)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImportFlac(benchmark::State& state)
{
    importIntoLoop(state, flacFile());
}
BENCHMARK(BM_ImportFlac)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    tolv::bench::RatioReporter reporter(kCounter);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Each line pairs a plain decode with the import of the same format.
    reporter.printRatios("BM_JuceDecodeWav/iterations:3", "BM_ImportWav");
    reporter.printRatios("BM_JuceDecodeWavIntoTouchedBuffer/iterations:3", "BM_ImportWav");
    reporter.printRatios("BM_JuceDecodeFlac/iterations:3", "BM_ImportFlac");
    reporter.printRatios("BM_JuceDecodeFlacIntoTouchedBuffer/iterations:3", "BM_ImportFlac");
    benchmark::Shutdown();
    // The generated files are removed once every benchmark has run.
    benchFolder().deleteRecursively();
    return 0;
}
