/*
 * Runs a Voice over its own zero-filled stereo buffer and a Scheduler, rendering block by block
 * while collecting everything it produces. The constructor configures and initializes the voice
 * and stores the result in initStatus instead of failing. run feeds each block from an optional
 * Source, appends the block's main and reverb-send output to growing vectors, and drains the
 * scheduler's events after each block. clearCapture empties those captures between test phases and
 * leaves the voice's state alone. sine builds a Source for test tones.
 */
#pragma once

#include "engine/facade/Scheduler.h"
#include "engine/voice/Voice.h"

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace tolv::testing
{

inline constexpr double kPi = 3.14159265358979323846;

// One voice on its own buffer, rendered in blocks, with its events collected.
class VoiceRig
{
public:
    // The voice is given raw pointers into left and right, so those vectors must not be resized
    // while the voice is in use.
    VoiceRig(std::uint32_t frames, std::uint32_t loopStart, std::uint32_t loopEnd, double crossfadeSeconds,
             double sampleRate = 48000.0)
        : left(frames, 0.0), right(frames, 0.0), scheduler(std::make_unique<Scheduler>())
    {
        Voice::Configuration c;
        c.sampleRate = sampleRate;
        c.bufferLeft = left.data();
        c.bufferRight = right.data();
        c.bufferFrames = frames;
        c.loopStartFrame = loopStart;
        c.loopEndFrame = loopEnd;
        c.crossfadeTimeSeconds = crossfadeSeconds;
        // A fixed seed, so every rig starts the voice from the same random state.
        c.randomSeed = 3;
        initStatus = voice.initialize(c);
        voice.setScheduler(scheduler.get());
    }

    using Source = std::function<double(std::uint64_t frame, int channel)>;

    // Renders n frames in blocks; the input is source(timeline frame, channel).
    void run(std::uint64_t n, const Source& source = {}, std::uint32_t block = 256)
    {
        // Scratch buffers are sized to one block and reused; only the first count entries of each
        // are read back.
        std::vector<double> inL(block), inR(block), outL(block), outR(block);
        std::vector<double> sendL(block), sendR(block);
        while (n > 0)
        {
            // The last block may be short: n = 600 with block 256 gives blocks of 256, 256 and 88.
            const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, block));
            // Read before each processBlock, so the source is indexed by the voice's own timeline
            // frame; with no source the input is silence.
            const std::uint64_t start = voice.getTimelineStartSample();
            for (std::uint32_t i = 0; i < count; ++i)
            {
                inL[i] = source ? source(start + i, 0) : 0.0;
                inR[i] = source ? source(start + i, 1) : 0.0;
            }
            Voice::ProcessContext context;
            context.inputLeft = inL.data();
            context.inputRight = inR.data();
            context.outputLeft = outL.data();
            context.outputRight = outR.data();
            context.sendReverbLeft = sendL.data();
            context.sendReverbRight = sendR.data();
            context.numFrames = count;
            lastStatus = voice.processBlock(context);
            // Only count frames are appended, so a short final block adds no stale samples from
            // the previous block.
            outputLeft.insert(outputLeft.end(), outL.begin(), outL.begin() + count);
            outputRight.insert(outputRight.end(), outR.begin(), outR.begin() + count);
            sendLeft.insert(sendLeft.end(), sendL.begin(), sendL.begin() + count);
            sendRight.insert(sendRight.end(), sendR.begin(), sendR.begin() + count);
            drainEvents();
            n -= count;
        }
    }

    void drainEvents()
    {
        EventRecord batch[64];
        std::size_t n = 0;
        // popEvents fills at most 64 records per call; the loop repeats until it returns 0, so
        // larger backlogs are still collected in full.
        while ((n = scheduler->popEvents(batch, 64)) > 0)
            events.insert(events.end(), batch, batch + n);
    }

    std::vector<EventRecord> eventsOfType(EventType type) const
    {
        std::vector<EventRecord> found;
        for (const EventRecord& e : events)
            if (e.type == type)
                found.push_back(e);
        return found;
    }

    void clearCapture()
    {
        outputLeft.clear();
        outputRight.clear();
        sendLeft.clear();
        sendRight.clear();
        events.clear();
    }

    // Declared before voice, so the buffers and the scheduler are built before it and destroyed
    // after it.
    std::vector<double> left;
    std::vector<double> right;
    std::unique_ptr<Scheduler> scheduler;
    Voice voice;
    Status initStatus;
    Status lastStatus;
    std::vector<double> outputLeft;
    std::vector<double> outputRight;
    std::vector<double> sendLeft;
    std::vector<double> sendRight;
    std::vector<EventRecord> events;
};

// Phase comes from the absolute frame, so the tone stays continuous across blocks; at 1000 Hz and
// 48000 Hz, frame 12 gives sin(pi/2), which is the full amplitude.
inline VoiceRig::Source sine(double frequency, double amplitude, double sampleRate = 48000.0)
{
    return [=](std::uint64_t frame, int)
    { return amplitude * std::sin(2.0 * kPi * frequency * frame / sampleRate); };
}

} // namespace tolv::testing
