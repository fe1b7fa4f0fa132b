/*
 * Checks that a voice which calls skipSilentBlock whenever isSilentAndSettled reports true renders
 * the same output, tape and timeline position as one that processes every block. Two SkipRig
 * instances start from identical buffers and configurations. One seeded random stream drives both:
 * it picks setting changes, which are applied to both voices alike, and it picks the block lengths
 * and whether each block's input is silent. Each episode ends with record and playback switched
 * off and a long idle stretch, so the skipping voice really reaches its silent, settled state. The
 * test also demands that many blocks are skipped.
 */
#include "dsp/ScopedDenormalFlush.h"
#include "engine/voice/Voice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{

using namespace tolv;

constexpr double kRate = 48000.0;
// Two seconds at 48 kHz; the loop set below, 4800 to 72000, lies inside it.
constexpr std::uint32_t kFrames = 96000;

struct SkipRig
{
    // Both rigs fill their tapes with the same nonzero sines, so any read shows up in the output
    // and any difference can only come from skipping.
    SkipRig() : left(kFrames), right(kFrames)
    {
        for (std::uint32_t i = 0; i < kFrames; ++i)
        {
            left[i] = 0.5 * std::sin(i * 0.011);
            right[i] = 0.5 * std::cos(i * 0.017);
        }
        Voice::Configuration c;
        c.sampleRate = kRate;
        c.bufferLeft = left.data();
        c.bufferRight = right.data();
        c.bufferFrames = kFrames;
        c.loopStartFrame = 4800;
        c.loopEndFrame = 72000;
        c.crossfadeTimeSeconds = 0.01;
        // Both rigs use the same seed, so any randomness inside the voices starts alike.
        c.randomSeed = 1;
        EXPECT_TRUE(voice.initialize(c).ok());
    }
    std::vector<double> left, right;
    Voice voice;
};

// Whatever happens, a voice that skips its silent, settled blocks renders
// exactly what one that renders every block does, and ends in the same state.
TEST(VoiceSilenceSkip, SkippingSilentSettledBlocksChangesNothing)
{
    // Held for the whole test, so both voices run under the same floating-point mode.
    ScopedDenormalFlush flush; // as the engine renders
    SkipRig rendered;
    SkipRig skipping;
    // The fixed seed makes the actions, values and block sizes repeat exactly on every run.
    std::mt19937 random(11);
    const auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
    const auto uniform = [&](double lo, double hi)
    { return std::uniform_real_distribution<double>(lo, hi)(random); };

    // Sized for the largest block the test draws, 512 frames.
    std::vector<double> inL(512), inR(512), outA(512), outB(512), outAR(512), outBR(512);
    std::uint64_t skipped = 0;
    std::uint64_t frame = 0;
    // Episodes of random changes, each followed by a stop and twenty seconds
    // of idling: the tape stage's envelope needs about fourteen to come to rest.
    constexpr int kEpisodeBlocks = 4200;
    // Five episodes of 4200 blocks. Blocks average about 256 frames, so the 3900 idle blocks after
    // each stop come to about one million frames, the twenty seconds the comment above asks for.
    for (int block = 0; block < 5 * kEpisodeBlocks; ++block)
    {
        const int inEpisode = block % kEpisodeBlocks;
        // From block 300 of each episode both voices are stopped and only idle until the episode
        // ends.
        if (inEpisode == 300)
            for (Voice* v : {&rendered.voice, &skipping.voice})
            {
                v->setRecordEnabled(false);
                v->setPlaybackEnabled(false);
            }
        // Settings change only in an episode's first 300 blocks, in about one block in ten.
        if (inEpisode < 300 && chance(0.1))
        {
            // The action and its value are drawn once, outside the per-voice loop, so both voices
            // get the same change and the random stream is used the same way whichever voice
            // skips.
            const int action = std::uniform_int_distribution<int>(0, 9)(random);
            const double value = uniform(-1.0, 1.0);
            for (Voice* v : {&rendered.voice, &skipping.voice})
            {
                switch (action)
                {
                case 0:
                    // Toggling is only identical because both voices' flags have stayed in step so
                    // far.
                    v->setPlaybackEnabled(!v->isPlaybackEnabled());
                    break;
                case 1:
                    v->setRecordEnabled(!v->isRecordEnabled());
                    break;
                case 2:
                    v->setPlaybackRate(2.0 * value);
                    break;
                case 3:
                    // Walks through the mode enum's values 0 to 3 by block number.
                    v->setTapeStopMode(static_cast<Voice::TapeStopMode>(block % 4));
                    break;
                case 4:
                    v->tapeStage().setTapeBias(value);
                    break;
                case 5:
                    v->setPostHpfCutoffHz(value > 0 ? 10.0 : 200.0);
                    break;
                case 6:
                    v->setPostOutputGainSlewTime(0.05);
                    v->setPostOutputGain(value + 1.0);
                    break;
                case 7:
                    v->setPostPanSlewTime(0.02);
                    v->setPostPanPosition(value);
                    break;
                case 8:
                    // 0.5 plus value times 0.4 lands between 0.1 and 0.9 seconds, frames 4800 to
                    // 43200, inside the loop.
                    v->cutToPositionAndRate(0.5 + value * 0.4, 1.0);
                    break;
                default:
                    v->tapeStage().setTapeBassBoost(value > 0 ? 6.0 : 0.0);
                    break;
                }
            }
        }
        // Random lengths from 1 to 512 frames, so skips happen on blocks of many sizes.
        const std::uint32_t n = std::uniform_int_distribution<std::uint32_t>(1, 512)(random);
        const bool silentInput = chance(0.5);
        for (std::uint32_t i = 0; i < n; ++i)
        {
            // The running frame count keeps the sine continuous across blocks; half the blocks
            // carry silence instead.
            inL[i] = silentInput ? 0.0 : 0.3 * std::sin((frame + i) * 0.02);
            inR[i] = silentInput ? 0.0 : 0.3 * std::sin((frame + i) * 0.03);
        }
        frame += n;
        Voice::ProcessContext a{inL.data(), inR.data(), nullptr, nullptr, outA.data(), outAR.data()};
        a.numFrames = n;
        ASSERT_TRUE(rendered.voice.processBlock(a).ok());
        // Only the skipping voice is asked whether it is settled; the rendered voice always
        // processes, so the comparison shows whether that decision was right.
        if (skipping.voice.isSilentAndSettled())
        {
            skipping.voice.skipSilentBlock(n);
            // A skipped block counts as silent output, which the rendered voice must then match
            // exactly.
            std::fill(outB.begin(), outB.begin() + n, 0.0);
            std::fill(outBR.begin(), outBR.begin() + n, 0.0);
            ++skipped;
        }
        else
        {
            Voice::ProcessContext b{inL.data(), inR.data(), nullptr, nullptr, outB.data(), outBR.data()};
            b.numFrames = n;
            ASSERT_TRUE(skipping.voice.processBlock(b).ok());
        }
        for (std::uint32_t i = 0; i < n; ++i)
        {
            // Exact equality: a skip may not change even the last bit of a frame.
            ASSERT_EQ(outA[i], outB[i]) << "block " << block << " frame " << i;
            ASSERT_EQ(outAR[i], outBR[i]) << "block " << block << " frame " << i;
        }
    }
    // Skipping must also leave the tape exactly as rendering does.
    EXPECT_EQ(rendered.left, skipping.left);
    EXPECT_EQ(rendered.right, skipping.right);
    // skipSilentBlock must still advance the timeline by its n frames.
    EXPECT_EQ(rendered.voice.getTimelineStartSample(), skipping.voice.getTimelineStartSample());
    // Without this floor the test could pass without ever taking the skip path.
    EXPECT_GT(skipped, 1000u) << "the test must exercise the skip";
}

} // namespace
