/*
 * An Engine initialised at 48 kHz, plus the stereo buffers its loops play, rendered block by block
 * from an input callback with each block's output and events appended to vectors the tests read
 * afterwards. The usual order is to construct, call createLoop (which allocates a buffer and hands
 * its pointers to the engine), optionally fill bufferLeft and bufferRight, then call run one or
 * more times. clearCapture empties the captures between phases, and peakOf and rmsOf measure
 * ranges of them.
 */
#pragma once

#include "engine/facade/Engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace tolv::testing
{

inline constexpr double kEngineRate = 48000.0;

// An initialised engine with the loop buffers it plays, rendered block by
// block with its output and events collected.
class EngineRig
{
public:
    explicit EngineRig(std::uint32_t maxVoices = 4, std::uint32_t maxBlockSize = 256)
    {
        Engine::Configuration configuration;
        configuration.sampleRate = kEngineRate;
        configuration.maxVoices = maxVoices;
        configuration.maxBlockSize = maxBlockSize;
        // The constructor does not assert on the result; tests that care read initStatus.
        initStatus = engine.initialize(configuration);
    }

    // A loop on a fresh buffer; the buffer stays with the rig.
    Engine::LoopConfiguration loopConfiguration(double startSeconds, double lengthSeconds,
                                                double bufferSeconds)
    {
        // The buffer length is rounded to whole frames: 1.5 s gives 72000.
        const auto frames = static_cast<std::uint32_t>(std::llround(bufferSeconds * kEngineRate));
        // Each Buffer sits on the heap, so the data pointers handed to the engine stay valid when
        // the buffers vector grows and reallocates.
        buffers.push_back(std::make_unique<Buffer>(frames));
        Engine::LoopConfiguration c;
        c.bufferLeft = buffers.back()->left.data();
        c.bufferRight = buffers.back()->right.data();
        c.bufferFrames = frames;
        c.loopStartSeconds = startSeconds;
        c.loopLengthSeconds = lengthSeconds;
        // Every loop starts with a 0.01 s crossfade; tests that need another call
        // setCrossfadeTimeSeconds.
        c.crossfadeTimeSeconds = 0.01;
        return c;
    }

    VoiceHandle createLoop(double startSeconds = 0.1, double lengthSeconds = 1.0, double bufferSeconds = 1.5)
    {
        const Result<VoiceHandle> created =
            engine.createLoop(loopConfiguration(startSeconds, lengthSeconds, bufferSeconds));
        // A failed create is only a non-fatal expectation failure, and the value is returned
        // anyway.
        EXPECT_TRUE(created.status.ok());
        return created.value;
    }

    // The buffer of the loop made by the index-th createLoop call.
    std::vector<double>& bufferLeft(std::size_t index) { return buffers[index]->left; }
    // The index counts loopConfiguration calls on this rig, not voice ids, and buffers are never
    // removed.
    std::vector<double>& bufferRight(std::size_t index) { return buffers[index]->right; }

    using Source = std::function<double(std::uint64_t frame, int channel)>;

    // Renders n frames in blocks; the input is source(timeline frame, channel).
    // Stops at the first failing block.
    void run(std::uint64_t n, const Source& source = {}, std::uint32_t block = 256)
    {
        // Every count is at most block, so these scratch vectors are never indexed past their end.
        std::vector<double> inL(block), inR(block), outL(block), outR(block);
        while (n > 0)
        {
            const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, block));
            // The source is indexed from the engine's timeline, so input stays continuous across
            // several run calls.
            const std::uint64_t start = engine.timelineSample();
            for (std::uint32_t i = 0; i < count; ++i)
            {
                // An empty source feeds silence on both channels.
                inL[i] = source ? source(start + i, 0) : 0.0;
                inR[i] = source ? source(start + i, 1) : 0.0;
            }
            Engine::DeinterleavedProcessContext context{inL.data(), inR.data(), outL.data(), outR.data(),
                                                        count};
            lastStatus = engine.processBlock(context);
            // On a failing block nothing from it is captured, the remaining frames are not
            // rendered, and lastStatus keeps the error.
            if (!lastStatus.ok())
                return;
            outputLeft.insert(outputLeft.end(), outL.begin(), outL.begin() + count);
            outputRight.insert(outputRight.end(), outR.begin(), outR.begin() + count);
            // Events are drained after every block, so the events vector stays in rendering order.
            drainEvents();
            n -= count;
        }
    }

    void drainEvents()
    {
        // Pops in batches of 64 until a pop returns none; the status of each pop is ignored.
        EventRecord batch[64];
        for (;;)
        {
            const Result<std::size_t> popped = engine.popEvents(batch, 64);
            if (popped.value == 0)
                return;
            events.insert(events.end(), batch, batch + popped.value);
        }
    }

    std::vector<EventRecord> eventsOf(EventType type, VoiceId voice) const
    {
        std::vector<EventRecord> found;
        for (const EventRecord& e : events)
            if (e.type == type && e.voiceId == voice)
                found.push_back(e);
        return found;
    }

    // Only the captures are cleared; the engine, the loop buffers and lastStatus are left
    // unchanged.
    void clearCapture()
    {
        outputLeft.clear();
        outputRight.clear();
        events.clear();
    }

    Engine engine;
    Status initStatus;
    Status lastStatus;
    std::vector<double> outputLeft;
    std::vector<double> outputRight;
    std::vector<EventRecord> events;

private:
    struct Buffer
    {
        explicit Buffer(std::uint32_t frames) : left(frames, 0.0), right(frames, 0.0) {}
        std::vector<double> left;
        std::vector<double> right;
    };
    std::vector<std::unique_ptr<Buffer>> buffers;
};

inline EngineRig::Source engineSine(double frequency, double amplitude)
{
    constexpr double kTwoPi = 6.283185307179586;
    // The channel argument is ignored, so both channels get the same sine.
    return [=](std::uint64_t frame, int)
    { return amplitude * std::sin(kTwoPi * frequency * frame / kEngineRate); };
}

inline double peakOf(const std::vector<double>& v, std::size_t from, std::size_t to)
{
    double p = 0.0;
    // The range is clamped to the vector's size, so an empty or out-of-range span gives 0.
    for (std::size_t i = from; i < to && i < v.size(); ++i)
        p = std::max(p, std::fabs(v[i]));
    return p;
}

inline double rmsOf(const std::vector<double>& v, std::size_t from, std::size_t to)
{
    double sum = 0.0;
    // Unlike peakOf, this reads every index in [from, to), so to must not exceed v.size().
    for (std::size_t i = from; i < to; ++i)
        sum += v[i] * v[i];
    // For example, four frames of constant 0.5 give sqrt(1.0 / 4) = 0.5; an empty range gives 0.
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

} // namespace tolv::testing
