// Saving and reading back a full session (16 loops of 80 s) as a host state
// chunk, against a plain copy of the same bytes measured in the same run.
#include "RatioReport.h"

#include "plugin/state/LargePages.h"
#include "plugin/state/SessionStateChunk.h"

#include <cstring>
#include <memory>
#include <stdexcept>

namespace
{

// Used both to initialize the engine and to size each loop: 80 s × 48000 gives 3,840,000 frames
// per loop, across 16 loops.
constexpr double kRate = 48000.0;
constexpr int kLoops = 16;
constexpr double kLoopSeconds = 80.0;
// Every case here sets this counter, and main hands the same name to the RatioReporter so it can
// compare the cases.
constexpr const char* kCounter = "s_per_byte";

// A session with every loop full of audio, built once for all cases.
struct FullSession
{
    // Members are built in declaration order, and each one later in the list takes references to
    // earlier ones. Loops takes engine and snapshots, runtime takes loops, and chunk takes all
    // four, so reordering these fields would pass references to unconstructed members.
    tolv::Engine engine;
    tolv::UiSnapshotStore snapshots;
    tolv::LoopCollection loops{engine, snapshots};
    tolv::control::ControlRuntime runtime{loops};
    tolv::state::SessionStateChunk chunk{engine, loops, snapshots, runtime, {}};
    // Holds the chunk encoded once at construction. The copy and decode cases read it, and the
    // encode case uses its size as the byte count.
    std::vector<std::uint8_t> bytes;

    FullSession()
    {
        engine.initialize({kRate, kLoops, 256});
        loops.attachControlRuntime(runtime);
        loops.setEngineState(true, kRate);
        for (int i = 0; i < kLoops; ++i)
        {
            // 80.0 × 48000.0 = 3,840,000.0, which is truncated to the frame count of each loop's
            // buffer.
            const auto created = loops.createLoopWithBufferFrames(static_cast<std::uint32_t>(kLoopSeconds * kRate));
            tolv::LoopSlot* slot = loops.findLoopSlot(*created.handle);
            for (std::size_t f = 0; f < slot->bufferLeft.size(); ++f)
            {
                // Fills each frame with (f·7919 + i) mod 65536 / 65536 − 0.5, which always lies in
                // [−0.5, 0.5). For example, f = 1 and i = 0 give 7919/65536 − 0.5 ≈ −0.379. Adding
                // the loop index i shifts the pattern, so no two loops hold the same samples.
                slot->bufferLeft[f] = static_cast<double>((f * 7919 + static_cast<std::size_t>(i)) % 65536) / 65536.0 - 0.5;
                // The right channel is the negated left, so the two channels differ while costing
                // nothing extra to generate.
                slot->bufferRight[f] = -slot->bufferLeft[f];
            }
        }
        runtime.drainControlCommands(false);
        runtime.publishControlStateSnapshotFromRt();
        std::string error;
        // An encode failure throws out of the constructor, so a broken session stops the run
        // instead of timing chunks that were never made.
        if (!chunk.encodeStateChunkV2(bytes, error))
            throw std::runtime_error(error);
    }
};

FullSession& session()
{
    // A function-local static is built on the first call, which happens before the first case's
    // timed loop, and all cases then share it.
    static FullSession instance;
    return instance;
}

void BM_CopyChunkBytes(benchmark::State& state)
{
    const std::vector<std::uint8_t>& source = session().bytes;
    // The destination is allocated once, outside the timed loop. Only the first iteration touches
    // fresh pages, and later ones write memory that is already mapped.
    std::vector<std::uint8_t> copy(source.size());
    for (auto _ : state)
    {
        std::memcpy(copy.data(), source.data(), source.size());
        // These two calls keep the compiler from dropping a memcpy whose result is never read.
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.counters[kCounter] = tolv::bench::secondsPerUnit(static_cast<double>(source.size()));
}
// Iterations(3) fixes each case at exactly three passes over the whole chunk.
BENCHMARK(BM_CopyChunkBytes)->Unit(benchmark::kMillisecond)->Iterations(3);

// Encoding and decoding write fresh memory, as a host's save does: this copy pays the same first touch.
void BM_CopyChunkBytesIntoFreshMemory(benchmark::State& state)
{
    const std::vector<std::uint8_t>& source = session().bytes;
    for (auto _ : state)
    {
        // The array is allocated anew each iteration and left uninitialized, so the memcpy makes
        // the first writes to it.
        std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[source.size()]);
        std::memcpy(copy.get(), source.data(), source.size());
        benchmark::DoNotOptimize(copy.get());
        benchmark::ClobberMemory();
    }
    state.counters[kCounter] = tolv::bench::secondsPerUnit(static_cast<double>(source.size()));
}
BENCHMARK(BM_CopyChunkBytesIntoFreshMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

// Fresh memory advised to use large pages, as the processor's save writes its chunk.
std::unique_ptr<std::uint8_t[]> freshLargePageBytes(std::size_t size)
{
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size]);
    // The advice is given before any byte is written, so the copy's first touch lands on memory
    // already advised.
    tolv::state::adviseLargePages(bytes.get(), size);
    return bytes;
}

void BM_CopyChunkBytesIntoFreshLargePages(benchmark::State& state)
{
    const std::vector<std::uint8_t>& source = session().bytes;
    for (auto _ : state)
    {
        std::unique_ptr<std::uint8_t[]> copy = freshLargePageBytes(source.size());
        std::memcpy(copy.get(), source.data(), source.size());
        benchmark::DoNotOptimize(copy.get());
        benchmark::ClobberMemory();
    }
    state.counters[kCounter] = tolv::bench::secondsPerUnit(static_cast<double>(source.size()));
}
BENCHMARK(BM_CopyChunkBytesIntoFreshLargePages)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EncodeSession(benchmark::State& state)
{
    FullSession& full = session();
    std::string error;
    for (auto _ : state)
    {
        std::unique_ptr<std::uint8_t[]> bytes;
        // The allocator callback receives the chunk size and returns where to write. The result
        // lives in bytes and is freed when the iteration ends.
        if (!full.chunk.encodeStateChunkV2(
                [&bytes](std::size_t size)
                {
                    bytes = freshLargePageBytes(size);
                    return bytes.get();
                },
                error))
            state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(bytes.get());
    }
    // The byte count comes from the session's first encode, taken here as the size of each fresh
    // encode.
    state.counters[kCounter] = tolv::bench::secondsPerUnit(static_cast<double>(full.bytes.size()));
}
BENCHMARK(BM_EncodeSession)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DecodeChunk(benchmark::State& state)
{
    const std::vector<std::uint8_t>& bytes = session().bytes;
    for (auto _ : state)
    {
        // A fresh StateChunkV2 is built each iteration, so every decode fills empty containers, as
        // a host load would.
        tolv::state::StateChunkV2 decoded;
        std::string error;
        if (!tolv::state::decodeStateChunkV2(bytes.data(), bytes.size(), decoded, error))
            state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(decoded.loops.data());
    }
    state.counters[kCounter] = tolv::bench::secondsPerUnit(static_cast<double>(bytes.size()));
}
BENCHMARK(BM_DecodeChunk)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    tolv::bench::RatioReporter reporter(kCounter);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Ratios are printed against two baselines: the copy into a reused buffer and the copy into
    // fresh memory.
    reporter.printRatios("BM_CopyChunkBytes/iterations:3");
    reporter.printRatios("BM_CopyChunkBytesIntoFreshMemory/iterations:3");
    benchmark::Shutdown();
    return 0;
}
