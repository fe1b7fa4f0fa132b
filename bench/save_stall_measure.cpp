// Measures what a host's save of a full session (16 loops of 80 s, half of
// them overdubbing) does to the audio callback, and prints the figures:
//  - the callback's wall time per block: its longest and 99.9th percentile
//    during a save that runs beside it, next to the same figures over an
//    equal stretch with no save (the floor this machine's scheduler sets);
//  - for comparison, a save that holds processing for the whole encode: how
//    long the audio stays silent.
// The audio thread is paced like a sound card (256 frames at 48 kHz) and
// calls the capture and the engine as the processor does.

#include "plugin/state/LiveStateCapture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
constexpr double kRate = 48000.0;
constexpr std::uint32_t kBlock = 256;
constexpr int kLoops = 16;
// 80 s at 48 kHz is 3,840,000 frames per channel; as doubles that is about 61 MB per stereo loop
// and nearly 1 GB over the sixteen loops.
constexpr double kLoopSeconds = 80.0;

struct Session
{
    tolv::Engine engine;
    tolv::UiSnapshotStore snapshots;
    tolv::LoopCollection loops{engine, snapshots};
    tolv::control::ControlRuntime runtime{loops};
    tolv::state::SessionStateChunk session{engine, loops, snapshots, runtime, {}};
    // What a plug-in wrapper does around the callback.
    std::mutex callbackLock;
    bool suspended = false;
    // The hold callback goes through suspend, which takes callbackLock, so a hold waits for any
    // callback in progress and the next callback sees the flag.
    tolv::state::LiveStateCapture capture{engine, loops, runtime, session, {[this](bool hold) { suspend(hold); }}};

    Session()
    {
        engine.initialize({kRate, kLoops, kBlock});
        loops.attachControlRuntime(runtime);
        loops.setEngineState(true, kRate);
        for (int i = 0; i < kLoops; ++i)
        {
            const auto created = loops.createLoopWithBufferFrames(static_cast<std::uint32_t>(kLoopSeconds * kRate),
                                                                  60.0, 10.0);
            tolv::LoopSlot* slot = loops.findLoopSlot(*created.handle);
            // Each loop gets its own pitch, from 110 Hz for the first to 410 Hz for the sixteenth,
            // as radians per frame.
            const double step = 2.0 * M_PI * (110.0 + 20.0 * i) / kRate;
            for (std::size_t f = 0; f < slot->bufferLeft.size(); ++f)
                slot->bufferLeft[f] = slot->bufferRight[f] = 0.2 * std::sin(step * static_cast<double>(f));
            // Even-numbered loops record and odd ones play, which gives the eight overdubbing
            // loops.
            engine.commandLoop(slot->handle,
                               i % 2 == 0 ? tolv::Engine::LoopCommand::Record : tolv::Engine::LoopCommand::Play);
        }
        runtime.drainControlCommands(false);
        runtime.publishControlStateSnapshotFromRt();
    }

    void suspend(bool hold)
    {
        std::lock_guard<std::mutex> lock(callbackLock);
        suspended = hold;
    }
};

struct Callbacks
{
    std::vector<double> seconds;
    int silenced = 0;
};

class AudioThread
{
public:
    // The thread starts in the body, after every member, including running and the record lock, is
    // constructed.
    explicit AudioThread(Session& session) : session(session) { worker = std::thread([this] { run(); }); }
    ~AudioThread()
    {
        // The loop checks the flag once per block, so joining waits for at most the current block
        // and its sleep.
        running = false;
        worker.join();
    }

    // The callbacks since the last call.
    Callbacks take()
    {
        std::lock_guard<std::mutex> lock(record);
        Callbacks taken = std::move(recorded);
        // Resets the moved-from member to a defined empty state before the audio thread appends to
        // it again.
        recorded = {};
        return taken;
    }

private:
    void run()
    {
        std::vector<double> in(kBlock), outL(kBlock), outR(kBlock);
        for (std::uint32_t i = 0; i < kBlock; ++i)
            in[i] = 0.1 * std::sin(0.05 * i);
        // 256 frames at 48 kHz is a period of about 5.333 ms, converted to the clock's own ticks.
        const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kBlock / kRate));
        auto next = Clock::now();
        while (running)
        {
            // Timed from before taking the lock, so any wait on callbackLock counts in the
            // callback's wall time.
            const auto begin = Clock::now();
            bool silenced = false;
            {
                std::lock_guard<std::mutex> lock(session.callbackLock);
                if (session.suspended)
                    silenced = true;
                else
                {
                    // The drain is marked as running on the audio thread only for its own
                    // duration; the order of drain, capture service and engine block follows the
                    // processor's callback.
                    session.runtime.setDrainingOnAudioThread(true);
                    session.runtime.drainControlCommands(true);
                    session.runtime.setDrainingOnAudioThread(false);
                    session.capture.serviceAtBlockBoundary();
                    session.engine.processBlock({in.data(), in.data(), outL.data(), outR.data(), kBlock});
                }
            }
            const double took = std::chrono::duration<double>(Clock::now() - begin).count();
            {
                std::lock_guard<std::mutex> lock(record);
                recorded.seconds.push_back(took);
                recorded.silenced += silenced ? 1 : 0;
            }
            // Deadlines advance from the previous deadline, not from now, so one late block does
            // not shift the ones after it.
            next += period;
            std::this_thread::sleep_until(next);
            // More than ten periods (about 53 ms) behind, the pacing restarts from now rather than
            // running a burst of catch-up blocks.
            if (Clock::now() > next + 10 * period)
                next = Clock::now();
        }
    }

    Session& session;
    std::atomic<bool> running{true};
    std::mutex record;
    Callbacks recorded;
    std::thread worker;
};

// Taken by value, so sorting leaves the caller's record untouched.
void printCallbacks(const char* what, Callbacks callbacks, double stretchSeconds)
{
    std::vector<double>& s = callbacks.seconds;
    std::sort(s.begin(), s.end());
    const double longest = s.empty() ? 0.0 : s.back();
    // The index is the floor of 0.999 times the count, capped at the last: with 1000 callbacks it
    // is the longest, with 2000 the second longest.
    const double p999 = s.empty() ? 0.0 : s[std::min(s.size() - 1, static_cast<std::size_t>(0.999 * s.size()))];
    // With an even count this takes the upper of the two middle values.
    const double median = s.empty() ? 0.0 : s[s.size() / 2];
    std::printf("%-34s %6.0f ms %6zu callbacks  median %6.3f ms  p99.9 %7.3f ms  longest %7.3f ms  silenced %d\n",
                what, 1e3 * stretchSeconds, s.size(), 1e3 * median, 1e3 * p999, 1e3 * longest, callbacks.silenced);
}

double sleepSeconds(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Returning the duration lets the call sit inside the comma expression below, which sleeps
    // before taking the callbacks.
    return seconds;
}

} // namespace

int main()
{
    std::printf("building %d loops of %.0f s...\n", kLoops, kLoopSeconds);
    Session session;
    AudioThread audio(session);
    sleepSeconds(0.5);
    // Callbacks from building and the half-second warm-up are discarded so the first round starts
    // clean.
    audio.take();
    std::printf("a block is %.3f ms\n", 1e3 * kBlock / kRate);

    for (int round = 0; round < 3; ++round)
    {
        std::vector<std::uint8_t> bytes;
        std::string error;
        tolv::state::LiveStateCapture::Report report;
        const auto begin = Clock::now();
        const bool saved = session.capture.encodeStateChunkV2(
            [&bytes](std::size_t size)
            {
                // Reserving first fixes the storage, so the pages advised are the ones returned;
                // resizing within the reserved capacity does not reallocate.
                bytes.reserve(size);
                tolv::state::adviseLargePages(bytes.data(), size);
                bytes.resize(size);
                return bytes.data();
            },
            error, &report);
        const double saveSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
        const Callbacks during = audio.take();
        std::printf("save beside the audio: %s, %.1f MB in %.0f ms, rounds %d, pages again %llu, by audio %u, "
                    "finished on the audio thread %d\n",
                    saved ? "ok" : error.c_str(), bytes.size() / 1e6, 1e3 * saveSeconds, report.rounds,
                    static_cast<unsigned long long>(report.pagesCopiedAgain), report.pagesCopiedByAudioThread,
                    report.finishedOnAudioThread ? 1 : 0);
        printCallbacks("  callbacks during the save", during, saveSeconds);
        // Sleeping for the save's own length gives a baseline stretch of equal duration with no
        // save running.
        printCallbacks("  callbacks with no save", (sleepSeconds(saveSeconds), audio.take()), saveSeconds);
    }

    // The old way, for comparison: processing held for the whole encode.
    std::vector<std::uint8_t> bytes;
    std::string error;
    const auto begin = Clock::now();
    // Every callback during the encode is skipped, and the silenced count shows how many blocks
    // the audio lost.
    session.suspend(true);
    session.session.encodeStateChunkV2(bytes, error);
    session.suspend(false);
    const double heldSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const Callbacks held = audio.take();
    std::printf("save with processing held: audio silent for %.0f ms (%d callbacks silenced)\n", 1e3 * heldSeconds,
                held.silenced);
    return 0;
}
