// Sixteen loops under thousands of blocks of random sizes and random
// operations: every output sample stays finite and bounded, every block
// renders, and every operation returns the status its arguments call for.

#include "engine/facade/Engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

using namespace tolv;

// Sample rate in frames per second; create() turns buffer seconds into frames with it, so a 1.5 s
// buffer gets 72000 frames.
constexpr double kRate = 48000.0;
// The engine is initialised for this many loops and the constructor creates one loop in each slot.
constexpr std::uint32_t kLoops = 16;
// Both the block limit given to initialize and the largest block run() draws; run() sizes its four
// work vectors to it once and uses only the first n frames of each block.
constexpr std::uint32_t kMaxBlock = 300;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Test-side record of one engine loop: the two buffers given to createLoop, the handle it
// returned, whether that loop is still alive, and the buffer length in seconds used to draw
// boundaries both inside and past the buffer.
struct Slot
{
    std::vector<double> left;
    std::vector<double> right;
    VoiceHandle handle = kInvalidVoiceHandle;
    bool live = false;
    // Frames are the truncated product of this and kRate, so case 3 checks against left.size()
    // rather than this value.
    double bufferSeconds = 0.0;
};

// Drives one engine from a fixed-seed generator. The constructor fills every slot. run() puts
// random operations between random-sized blocks and checks every output sample. operate() predicts
// each call's status from the handle and argument it drew, then compares it with what the engine
// returns.
class EngineFuzz
{
public:
    // The fixed seed makes each run draw the same block sizes and operations, so a failing block
    // number can be reproduced.
    EngineFuzz() : random(2024), slots(kLoops)
    {
        EXPECT_TRUE(engine.initialize({kRate, kLoops, kMaxBlock}).ok());
        // Dry is raised from its default of -inf, so the input also reaches the output alongside
        // the loops.
        EXPECT_TRUE(engine.setDryDb(-12.0).ok());
        for (std::uint32_t k = 0; k < kLoops; ++k)
            create(k);
    }

    void run(int blocks)
    {
        std::vector<double> inL(kMaxBlock), inR(kMaxBlock), outL(kMaxBlock), outR(kMaxBlock);
        for (int block = 0; block < blocks; ++block)
        {
            // Zero to three operations come between blocks, so some blocks render with no change
            // at all.
            const int operations = std::uniform_int_distribution<int>(0, 3)(random);
            for (int i = 0; i < operations; ++i)
                operate();
            const auto n = std::uniform_int_distribution<std::uint32_t>(1, kMaxBlock)(random);
            for (std::uint32_t i = 0; i < n; ++i)
            {
                // The left input is a sine whose phase comes from frame and so continues across
                // blocks; the right input is uniform noise within plus or minus 0.8.
                inL[i] = 0.8 * std::sin(0.013 * static_cast<double>(frame + i));
                inR[i] = uniform(-0.8, 0.8);
            }
            frame += n;
            const Status status = engine.processBlock({inL.data(), inR.data(), outL.data(), outR.data(), n});
            ASSERT_TRUE(status.ok()) << "block " << block << " status " << statusCodeToString(status.code);
            for (std::uint32_t i = 0; i < n; ++i)
            {
                ASSERT_TRUE(std::isfinite(outL[i]) && std::isfinite(outR[i])) << "block " << block;
                // Besides NaN and infinity above, any sample of magnitude 64 or more fails the run
                // at that block.
                ASSERT_LT(std::fabs(outL[i]), 64.0) << "block " << block;
                ASSERT_LT(std::fabs(outR[i]), 64.0) << "block " << block;
            }
            // Popping until a call returns none leaves no events waiting when the next block
            // renders.
            EventRecord events[256];
            while (engine.popEvents(events, 256).value > 0)
            {
            }
        }
        int playing = 0;
        for (const Slot& slot : slots)
            playing += slot.live && engine.getPlaybackEnabled(slot.handle).value;
        EXPECT_GT(playing, 4) << "most loops should still be playing";
        // The loop buffers the engine records into must also stay finite and below 100 in
        // magnitude.
        for (const Slot& slot : slots)
            for (const std::vector<double>* channel : {&slot.left, &slot.right})
                for (double x : *channel)
                    ASSERT_TRUE(std::isfinite(x) && std::fabs(x) < 100.0);
    }

private:
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); }
    bool chance(double p) { return uniform(0.0, 1.0) < p; }
    // Uniform over 0 to n - 1; n must be at least 1, because n - 1 wraps for 0.
    std::uint32_t pick(std::uint32_t n)
    {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
    }

    // Gives slot k fresh zeroed buffers, configures a loop with random settings that the engine
    // must accept, and starts it recording or playing. Callers pass the lowest free slot: the
    // constructor in order 0 to 15, case 11 by search.
    void create(std::uint32_t k)
    {
        Slot& slot = slots[k];
        slot.bufferSeconds = uniform(0.3, 1.5);
        const auto frames = static_cast<std::uint32_t>(slot.bufferSeconds * kRate);
        slot.left.assign(frames, 0.0);
        slot.right.assign(frames, 0.0);
        Engine::LoopConfiguration c;
        c.bufferLeft = slot.left.data();
        c.bufferRight = slot.right.data();
        c.bufferFrames = frames;
        c.loopStartSeconds = uniform(0.0, 0.1);
        // Start is at most 0.1 s and length at most bufferSeconds - 0.15, so the region ends 0.05
        // s or more before the buffer's end. With a 0.3 s buffer: 0.1 + 0.15 ends at 0.25 s, frame
        // 12000 of 14400.
        c.loopLengthSeconds = uniform(0.05, slot.bufferSeconds - 0.15);
        c.crossfadeTimeSeconds = uniform(0.0, 0.05);
        c.mainInputGainLeft = uniform(0.0, 1.0);
        c.mainInputGainRight = uniform(0.0, 1.0);
        c.bufferKeepGain = uniform(0.0, 1.0);
        c.tapeStopMode = pick(5);
        // Half the loops get cutoff 0 and the rest a cutoff from 20 Hz to 20 kHz.
        c.bufferKeepFilterCutoffHz = chance(0.5) ? 0.0 : uniform(20.0, 20000.0);
        const Result<VoiceHandle> created = engine.createLoop(c);
        ASSERT_TRUE(created.status.ok());
        // The id must equal k, because case 3 finds a handle's buffer through slots[h.id].
        ASSERT_EQ(created.value.id, k);
        slot.handle = created.value;
        slot.live = true;
        const auto start = chance(0.5) ? Engine::LoopCommand::Record : Engine::LoopCommand::Play;
        ASSERT_TRUE(engine.commandLoop(slot.handle, start).ok());
    }

    // A live handle, or now and then a dead one, with the status it should get.
    VoiceHandle anyHandle(StatusCode& expected)
    {
        // A slot that is not live still holds the handle of its destroyed loop, so its expected
        // status is InvalidVoiceId.
        const Slot& slot = slots[pick(kLoops)];
        expected = slot.live ? StatusCode::Ok : StatusCode::InvalidVoiceId;
        // In 5% of draws the handle is replaced by the invalid handle or by a generation 7 past
        // the slot's, and either one expects InvalidVoiceId.
        if (chance(0.05))
        {
            expected = StatusCode::InvalidVoiceId;
            return chance(0.5) ? kInvalidVoiceHandle
                               : VoiceHandle{slot.handle.id, slot.handle.generation + 7};
        }
        return slot.handle;
    }

    void expect(Status status, StatusCode expected, const char* operation)
    {
        // Counts every checked call, so a failure message points at the operation.
        ++operationsChecked;
        EXPECT_EQ(status.code, expected) << operation << " (operation " << operationsChecked << ")";
    }

    // A value that is NaN now and then, with the status that calls for.
    double value(double lo, double hi, StatusCode& expected)
    {
        // 3% of values are NaN. A handle error already in expected is kept, so these predictions
        // rest on the engine checking the handle before the argument.
        if (chance(0.03))
        {
            if (expected == StatusCode::Ok)
                expected = StatusCode::InvalidArgument;
            return kNaN;
        }
        return uniform(lo, hi);
    }

    void operate()
    {
        StatusCode expected = StatusCode::Ok;
        const VoiceHandle h = anyHandle(expected);
        // Scheduled operations fall due 0 to 1999 samples ahead, within at most a few blocks.
        const std::uint64_t soon = engine.timelineSample() + pick(2000);
        // pick(14) draws 0 to 13, so only 13 reaches default.
        switch (pick(14))
        {
        case 0:
        {
            // pick(7) draws 0 to 6; only 6 is predicted as InvalidArgument.
            const auto command = static_cast<Engine::LoopCommand>(pick(7));
            if (expected == StatusCode::Ok && static_cast<int>(command) > 5)
                expected = StatusCode::InvalidArgument;
            expect(engine.commandLoop(h, command), expected, "commandLoop");
            break;
        }
        case 1:
        {
            const double rate = value(-4.5, 4.5, expected);
            expect(engine.setPlaybackRate(h, rate), expected, "setPlaybackRate");
            break;
        }
        case 2:
        {
            const double position = value(0.0, 2.0, expected);
            expect(engine.scheduleCutToPositionAndRate(h, soon, position, uniform(-2.0, 2.0)), expected,
                   "scheduleCutToPositionAndRate");
            break;
        }
        case 3:
        {
            // An id beyond the slots can only come from the invalid handle, whose status is
            // already InvalidVoiceId; slot 0 keeps the lookup in range.
            const Slot& slot = slots[h.id < kLoops ? h.id : 0];
            const double start = uniform(0.0, slot.bufferSeconds);
            const double end = uniform(0.0, slot.bufferSeconds * 1.1);
            // Both ends are rounded to frames. With a 1.0 s buffer (48000 frames), end 1.05 s
            // rounds to 50400 and is refused. Start 0.6 with end 0.4 is refused too, since start
            // must lie before end.
            const long long startFrame = std::llround(start * kRate), endFrame = std::llround(end * kRate);
            if (expected == StatusCode::Ok &&
                (startFrame >= endFrame || endFrame > static_cast<long long>(slot.left.size())))
                expected = StatusCode::InvalidArgument;
            expect(engine.scheduleSetLoopBoundaries(h, soon, start, end), expected,
                   "scheduleSetLoopBoundaries");
            break;
        }
        case 4:
            expect(engine.scheduleSetRecordEnabled(h, chance(0.5), soon), expected,
                   "scheduleSetRecordEnabled");
            break;
        case 5:
        {
            // Precedence is the destination's handle status, then the source's, then a NaN gain,
            // then a route from a loop to itself.
            StatusCode sourceExpected = StatusCode::Ok;
            const VoiceHandle source = anyHandle(sourceExpected);
            if (expected == StatusCode::Ok)
                expected = sourceExpected;
            const double gain = value(0.0, 1.2, expected);
            if (expected == StatusCode::Ok && source.id == h.id)
                expected = StatusCode::InvalidArgument;
            if (chance(0.5))
                expect(engine.setLoopRouteGain(h, source, gain, uniform(0.0, 1.0)), expected,
                       "setLoopRouteGain");
            else
                expect(engine.scheduleLoopRouteGainChange(h, source, soon, gain, gain), expected,
                       "scheduleLoopRouteGainChange");
            break;
        }
        case 6:
        {
            const double gain = value(0.0, 1.0, expected);
            expect(engine.scheduleMainInputGainChange(h, soon, gain, uniform(0.0, 1.0)), expected,
                   "scheduleMainInputGainChange");
            break;
        }
        case 7:
        {
            const double send = value(0.0, 1.0, expected);
            expect(engine.setSendReverb(h, send), expected, "setSendReverb");
            break;
        }
        case 8:
        {
            // The copy is taken before pan's NaN draw, so setPan and setVolume each predict only
            // their own NaN.
            StatusCode volumeExpected = expected;
            const double pan = value(-1.0, 1.0, expected);
            const double db = value(-60.0, 0.0, volumeExpected);
            expect(engine.setPan(h, pan, uniform(0.0, 0.1)), expected, "setPan");
            expect(engine.setVolume(h, db, uniform(0.0, 0.1)), volumeExpected, "setVolume");
            break;
        }
        case 9:
        {
            const double keep = value(0.0, 1.0, expected);
            expect(engine.setBufferKeepGain(h, keep), expected, "setBufferKeepGain");
            break;
        }
        case 10:
            // Neither argument can be NaN here, so only the handle decides the expected status.
            expect(engine.setTapeBias(h, uniform(-2.0, 2.0)), expected, "setTapeBias");
            expect(engine.setPostLowpassCutoffHz(h, uniform(100.0, 20000.0)), expected,
                   "setPostLowpassCutoffHz");
            break;
        case 11:
        {
            // Destroy, and create in the lowest free slot (where the registry
            // puts a new loop): old handles go stale, slots are reused.
            const std::uint32_t k = pick(kLoops);
            if (slots[k].live)
            {
                // A second destroy of the same handle must be refused.
                expect(engine.destroyLoop(slots[k].handle), StatusCode::Ok, "destroyLoop");
                expect(engine.destroyLoop(slots[k].handle), StatusCode::InvalidVoiceId, "destroyLoop again");
                slots[k].live = false;
            }
            std::uint32_t lowest = 0;
            // The slot just freed may lie above a slot that an earlier destroy left empty.
            while (lowest < kLoops && slots[lowest].live)
                ++lowest;
            // Creation happens only half the time, so free slots build up and stale handles stay
            // among the draws.
            if (lowest < kLoops && chance(0.5))
                create(lowest);
            break;
        }
        case 12:
        {
            // Global setters ignore the drawn handle, so they start from Ok and expect only their
            // own NaN.
            StatusCode globalExpected = StatusCode::Ok;
            const double db = value(-40.0, 0.0, globalExpected);
            expect(pick(2) == 0 ? engine.setInputDb(db) : engine.setWetDb(db), globalExpected,
                   "set global dB");
            expect(engine.setWetDbLagTime(uniform(0.0, 0.2)), StatusCode::Ok, "setWetDbLagTime");
            break;
        }
        default:
        {
            const double shimmer = value(0.0, 200.0, expected);
            // The shimmer setter is global as well. Once the handle is dead, expected no longer
            // shows whether the value is NaN, so the call is skipped.
            if (expected != StatusCode::InvalidVoiceId)
                expect(engine.setReverbShimmerAmountPercent(shimmer), expected,
                       "setReverbShimmerAmountPercent");
            break;
        }
        }
    }

    std::mt19937 random;
    std::vector<Slot> slots;
    // Declared after slots, the engine is destroyed first, while the loop buffers it was given
    // still exist.
    Engine engine;
    // Total frames rendered so far; it carries the sine's phase across blocks.
    std::uint64_t frame = 0;
    std::uint64_t operationsChecked = 0;
};

TEST(EngineFuzz, SixteenLoopsStayFiniteBoundedAndAnswerAsDocumented)
{
    auto fuzz = std::make_unique<EngineFuzz>();
    // 6000 blocks of 150.5 frames on average make about 903000 frames (about 19 s at 48 kHz), with
    // about 9000 operations.
    fuzz->run(6000);
}

} // namespace
