/*
 * Tests what a Voice reports about its playheads and positions. playheadsOf collects snapshots up
 * to a capacity. The tests then check the two transport heads at rest and during a cut, how
 * positions are normalised into the loop region, and which span is used as the reference.
 */
#include "VoiceTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

using namespace tolv;
using tolv::testing::VoiceRig;

std::vector<PlayheadSnapshot> playheadsOf(const Voice& voice,
                                          std::uint32_t capacity = Voice::kMaxPlayheadSnapshots)
{
    std::vector<PlayheadSnapshot> heads(capacity);
    // Sized to capacity first, then shrunk to the count returned, so the capacity caps the list:
    // capacity 1 gives one head.
    heads.resize(voice.getPlayheadSnapshots(heads.data(), capacity));
    return heads;
}

TEST(VoicePlayheads, BothTransportHeadsAreListedAlsoWhenStopped)
{
    // At 48 kHz the region 48000 to 96000 is 1 s to 2 s, which the position checks below rely on.
    VoiceRig rig(192000, 48000, 96000, 0.01);
    const auto heads = playheadsOf(rig.voice);
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].kind, PlayheadKind::TransportActive);
    EXPECT_EQ(heads[1].kind, PlayheadKind::TransportInactive);
    for (const PlayheadSnapshot& head : heads)
    {
        EXPECT_EQ(head.state, HeadState::Stopped);
        EXPECT_EQ(head.level, 0.0);
        EXPECT_FALSE(head.fadingOut);
        EXPECT_EQ(head.note, 0);
    }
    EXPECT_EQ(playheadsOf(rig.voice, 1).size(), 1u);
    EXPECT_TRUE(playheadsOf(Voice{}).empty());
}

TEST(VoicePlayheads, ACutShowsTheNewHeadFadingInAndTheOldOneFadingOut)
{
    VoiceRig rig(192000, 48000, 96000, 0.01);
    rig.voice.setPlaybackEnabled(true);
    rig.run(4800);
    // The new head starts at 1.5 s and after 48 frames is at 1.501 s, normalised to 0.501. The old
    // head played 4848 frames from 1.0 s, reaching 1.101 s.
    rig.voice.cutToPositionAndRate(1.5, 1.0);
    rig.run(48);
    const auto heads = playheadsOf(rig.voice);
    ASSERT_EQ(heads.size(), 2u);

    const PlayheadSnapshot& active = heads[0];
    EXPECT_EQ(active.state, HeadState::FadeIn);
    EXPECT_EQ(active.level, 1.0);
    EXPECT_FALSE(active.fadingOut);
    EXPECT_EQ(active.rate, 1.0);
    EXPECT_NEAR(active.positionSeconds, 1.501, 1e-6);
    EXPECT_NEAR(active.normalizedPosition, 0.501, 1e-6); // in [1 s, 2 s)

    const PlayheadSnapshot& inactive = heads[1];
    EXPECT_EQ(inactive.state, HeadState::FadeOut);
    EXPECT_EQ(inactive.level, 1.0);
    EXPECT_TRUE(inactive.fadingOut);
    EXPECT_NEAR(inactive.positionSeconds, 1.101, 1e-6);
    EXPECT_NEAR(inactive.normalizedPosition, 0.101, 1e-6);
}

TEST(VoicePositions, HeadPositionsAreNormalisedInTheRegion)
{
    VoiceRig rig(192000, 48000, 96000, 0.01);
    // (72000 - 48000) / 48000 = 0.5. A position of 24000 lies below the region and wraps by one
    // region length to 72000. The loop end itself wraps to 0.
    EXPECT_DOUBLE_EQ(rig.voice.normalizeHeadPosition(72000.0), 0.5);
    EXPECT_DOUBLE_EQ(rig.voice.normalizeHeadPosition(24000.0), 0.5);
    EXPECT_DOUBLE_EQ(rig.voice.normalizeHeadPosition(96000.0), 0.0);
}

TEST(VoicePositions, ReferenceSpanIsTheLoadedAudioElseTheGivenRegion)
{
    VoiceRig rig(192000, 48000, 96000, 0.01);
    const FrameSpan region{1000, 2000};
    // With no loaded audio the given region is returned; once 500 frames are loaded, the span is
    // [0, 500).
    EXPECT_EQ(rig.voice.referenceSpanOr(region).start, 1000u);
    EXPECT_EQ(rig.voice.referenceSpanOr(region).end, 2000u);

    const std::vector<double> audio(500, 0.1);
    ASSERT_TRUE(rig.voice.loadAudioData(audio.data(), audio.data(), 500).ok());
    EXPECT_EQ(rig.voice.referenceSpanOr(region).start, 0u);
    EXPECT_EQ(rig.voice.referenceSpanOr(region).end, 500u);
}

} // namespace
