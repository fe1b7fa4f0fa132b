// Export of a 60 s stereo loop at 48 kHz (WAV + metadata JSON, each written
// whole through a temporary file), against a plain write of the same number
// of bytes to the same folder, measured in the same run.

#include "RatioReport.h"

#include "engine/facade/Engine.h"
#include "engine/facade/LoopEditing.h"
#include "engine/files/LoopExport.h"

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using namespace tolv;
namespace fs = std::filesystem;

constexpr double kSampleRate = 48000.0;
// Sixty seconds at 48 kHz: 2,880,000 frames per channel.
constexpr std::uint32_t kFrames = 60 * 48000;
constexpr const char* kCounter = "seconds_per_byte";

// A folder under /tmp for the run, removed at exit.
struct ScratchFolder
{
    ScratchFolder()
    {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer
        // and afterwards holds the created folder's name; if creation fails, path stays empty and
        // main returns 1 before any benchmark runs.
        std::string pattern = "/tmp/tolv-export-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr)
            path = pattern;
    }
    ~ScratchFolder()
    {
        // remove_all also deletes the files the benchmarks left in the folder.
        if (!path.empty())
            fs::remove_all(path);
    }
    std::string file(const char* name) const { return path + "/" + name; }
    std::string path;
};

const ScratchFolder& scratch()
{
    // A function-local static is built on first use and destroyed after main returns, so every
    // benchmark shares one folder and it is removed only at exit.
    static ScratchFolder folder;
    return folder;
}

struct Loop
{
    // Fills both channels, hands them to voice 0, sets the region from 10 s to 50 s (480,000 to
    // 2,400,000 frames) and captures one snapshot that the export benchmarks reuse.
    Loop() : left(kFrames), right(kFrames), editing(1)
    {
        for (std::uint32_t i = 0; i < kFrames; ++i)
        {
            left[i] = 0.5 * std::sin(i * 0.01);
            right[i] = 0.5 * std::cos(i * 0.013);
        }
        editing.setVoiceStorage(0, left.data(), right.data(), kFrames);
        editing.setLoopRegion(0, 10 * 48000, 50 * 48000);
        snapshot = editing.captureExportSnapshot(0).value;
    }

    // Both files as the export writes them.
    double exportedBytes()
    {
        // The byte count comes from really writing both files once and measuring them; they are
        // removed again so later runs start from an emptier folder.
        const std::string wav = scratch().file("size.wav");
        const std::string json = scratch().file("size.json");
        writeLoopExportFiles(wav, json, snapshot, kSampleRate, kSampleRate);
        const auto bytes = static_cast<double>(fs::file_size(wav) + fs::file_size(json));
        fs::remove(wav);
        fs::remove(json);
        return bytes;
    }

    std::vector<double> left, right;
    LoopEditing editing;
    LoopEditing::ExportSnapshot snapshot;
};

Loop& loop()
{
    // Shared so the two 60 s channels are filled and captured only once per process.
    static Loop instance;
    return instance;
}

void report(benchmark::State& state, double bytes)
{
    // Every benchmark here reports this counter against the same export byte count, so the ratio
    // table compares cost per byte.
    state.counters[kCounter] = tolv::bench::secondsPerUnit(bytes);
    state.counters["MB_per_s"] =
        benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

bool plainWrite(const std::string& path, const std::vector<char>& bytes)
{
    // O_TRUNC makes each call rewrite the whole file rather than extend it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A short write is continued from where it stopped; zero or an error ends the loop and
        // leaves done short.
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // True only when close succeeds and every byte was written.
    return ::close(fd) == 0 && done == bytes.size();
}

void BM_PlainWriteOfTheSameBytes(benchmark::State& state)
{
    // A buffer the size of the two exported files, every byte set to 1.
    const std::vector<char> bytes(static_cast<std::size_t>(loop().exportedBytes()), 1);
    const std::string path = scratch().file("plain.bin");
    for (auto _ : state)
        if (!plainWrite(path, bytes))
            state.SkipWithError("plain write failed");
    report(state, static_cast<double>(bytes.size()));
}
// UseRealTime measures wall time, which includes waiting on the file system, and makes Google
// Benchmark add "/real_time" to the run name.
BENCHMARK(BM_PlainWriteOfTheSameBytes)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ExportFilesFromSnapshot(benchmark::State& state)
{
    Loop& l = loop();
    const double bytes = l.exportedBytes();
    const std::string wav = scratch().file("loop.wav");
    const std::string json = scratch().file("loop.json");
    for (auto _ : state)
        if (!writeLoopExportFiles(wav, json, l.snapshot, kSampleRate, kSampleRate).ok())
            state.SkipWithError("export failed");
    report(state, bytes);
}
BENCHMARK(BM_ExportFilesFromSnapshot)->UseRealTime()->Unit(benchmark::kMillisecond);

// What the engine's export does: copy the buffer out of the loop, then write.
void BM_CaptureAndExport(benchmark::State& state)
{
    Loop& l = loop();
    const double bytes = l.exportedBytes();
    const std::string wav = scratch().file("loop.wav");
    const std::string json = scratch().file("loop.json");
    for (auto _ : state)
    {
        // Capturing inside the loop adds the copy out of the loop's buffer to each iteration,
        // unlike BM_ExportFilesFromSnapshot.
        const auto captured = l.editing.captureExportSnapshot(0);
        if (!captured.status.ok() ||
            !writeLoopExportFiles(wav, json, captured.value, kSampleRate, kSampleRate).ok())
            state.SkipWithError("export failed");
    }
    report(state, bytes);
}
BENCHMARK(BM_CaptureAndExport)->UseRealTime()->Unit(benchmark::kMillisecond);

// Loading the same loop back as a dump into an engine loop (checks, copy into
// the loop's buffer, region and span), counted in the same bytes as the export.
void BM_LoadLoopDump(benchmark::State& state)
{
    Loop& l = loop();
    const double bytes = l.exportedBytes();
    Engine engine;
    engine.initialize({kSampleRate, 1, 1024});
    std::vector<double> left(kFrames), right(kFrames);
    Engine::LoopConfiguration c;
    c.bufferLeft = left.data();
    c.bufferRight = right.data();
    c.bufferFrames = kFrames;
    c.loopLengthSeconds = 1.0;
    const VoiceHandle handle = engine.createLoop(c).value;
    const auto& s = l.snapshot;
    const Engine::LoopDumpData dump{s.left.data(),      s.right.data(), s.bufferFrames,
                                    s.loopStartFrame,   s.loopEndFrame, s.recordedStartFrame,
                                    s.recordedEndFrame, 48000,          0};
    std::vector<double> in(256), out(256);
    for (auto _ : state)
    {
        // The load is timed together with one 256-frame block per iteration.
        if (!engine.loadLoopDump(handle, dump).ok())
            state.SkipWithError("load failed");
        // Applies the scheduled regions, so the command queue never fills.
        engine.processBlock({in.data(), in.data(), out.data(), out.data(), 256});
    }
    report(state, bytes);
}
BENCHMARK(BM_LoadLoopDump)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Without a scratch folder no file benchmark can run.
    if (scratch().path.empty())
        return 1;
    // The baseline name carries the "/real_time" suffix because printRatios looks the baseline up
    // by its full run name.
    return tolv::bench::runWithRatios(argc, argv, "BM_PlainWriteOfTheSameBytes/real_time", kCounter);
}
