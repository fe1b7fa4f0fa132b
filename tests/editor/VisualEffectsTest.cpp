/*
 * Unit tests for the loop-notch trail visuals: ParticleSystem motion, fading, capacity and
 * drawing; NotchKinematics velocity smoothing; the ParticleEmitter's emission rate and spray
 * direction; and LoopNotchTrailEffect, which is driven by positions alone and exposes its
 * particles. Emitters take a seeded juce::Random, so particle counts and directions repeat from
 * run to run. Most timing uses a 120 Hz tick.
 */
#include "editor/effects/LoopNotchTrailEffect.h"

#include <gtest/gtest.h>

namespace
{
// One frame at 120 frames per second, about 8.33 ms.
constexpr float kTick = 1.0f / 120.0f;
} // namespace

TEST(ParticleSystem, ParticlesMoveAndFadeOverOneAndAQuarterSeconds)
{
    struct Case
    {
        float dt;
        int steps;
        float x;
        float life;
    };
    // From (10, 20) at (40, -8) px/s.
    const Case cases[] = {{0.5f, 1, 30.0f, 0.6f}, {0.1f, 10, 50.0f, 0.2f}, {kTick, 60, 30.0f, 0.6f}, {0.0f, 5, 10.0f, 1.0f},
                          {-1.0f, 1, 10.0f, 1.0f}};
    // Life falls by 0.8 per second and reaches zero at 1.25 s. One step of 0.5 gives x = 10 + 40 *
    // 0.5 = 30 and life 0.6. Ten steps of 0.1 give x = 50 and life 0.2. A zero or negative dt
    // leaves the particle unchanged.
    for (const auto& c : cases)
    {
        ParticleSystem system(8);
        system.addParticle({10.0f, 20.0f, 40.0f, -8.0f, 1.0f});
        for (int i = 0; i < c.steps; ++i)
            system.update(c.dt);
        ASSERT_EQ(system.size(), 1) << c.dt;
        EXPECT_NEAR(system[0].x, c.x, 1e-3f) << c.dt;
        EXPECT_NEAR(system[0].life, c.life, 1e-4f) << c.dt;
    }
    // Removed on the update that takes its life to zero, at any tick rate.
    for (float dt : {0.25f, 0.05f, kTick})
    {
        ParticleSystem system(8);
        system.addParticle({0.0f, 0.0f, 0.0f, 0.0f, 1.0f});
        int updates = 0;
        // The 10000 cap ends the loop even if the particle is never removed.
        while (!system.isEmpty() && updates < 10000)
        {
            system.update(dt);
            ++updates;
        }
        // The updates times dt must land within one step of 1.25 s. For example, 0.25 s reaches
        // zero on the fifth update.
        EXPECT_NEAR(updates * dt, 1.25f, dt + 1e-4f) << dt;
    }
}

TEST(ParticleSystem, AFullListDropsItsOldestAndKeepsBirthOrder)
{
    ParticleSystem system(1024);
    // The 1025th add to a full list of 1024 evicts the first particle, so x runs from 1 to 1024 in
    // insertion order.
    for (int i = 0; i < 1025; ++i)
        system.addParticle({static_cast<float>(i), 0.0f, 0.0f, 0.0f, 1.0f});
    EXPECT_EQ(system.size(), 1024);
    EXPECT_EQ(system[0].x, 1.0f);
    EXPECT_EQ(system[1023].x, 1024.0f);

    ParticleSystem mixed(8);
    // A life of 0.05 runs out within one 0.1 s update (0.05 - 0.08 < 0). The first and third
    // particles go, and the survivors keep their order.
    mixed.addParticle({1.0f, 0.0f, 0.0f, 0.0f, 0.05f});
    mixed.addParticle({2.0f, 0.0f, 0.0f, 0.0f, 1.0f});
    mixed.addParticle({3.0f, 0.0f, 0.0f, 0.0f, 0.05f});
    mixed.addParticle({4.0f, 0.0f, 0.0f, 0.0f, 1.0f});
    mixed.update(0.1f);
    ASSERT_EQ(mixed.size(), 2);
    EXPECT_EQ(mixed[0].x, 2.0f);
    EXPECT_EQ(mixed[1].x, 4.0f);
}

TEST(ParticleSystem, RendersRelativeToItsOrigin)
{
    ParticleSystem system(4);
    system.addParticle({130.0f, 70.0f, 0.0f, 0.0f, 1.0f});
    juce::Image image(juce::Image::ARGB, 64, 64, true);
    {
        juce::Graphics g(image);
        system.render(g, juce::Colours::red, {100.0f, 50.0f});
    }
    // The particle at (130, 70), drawn relative to origin (100, 50), lands near (30, 20). One
    // pixel inside the dot and one on each side outside it fix both the offset and the dot's
    // width.
    EXPECT_EQ(image.getPixelAt(31, 21).getRed(), 255);
    EXPECT_EQ(image.getPixelAt(31, 21).getAlpha(), 255);
    EXPECT_EQ(image.getPixelAt(34, 21).getAlpha(), 0);
    EXPECT_EQ(image.getPixelAt(29, 21).getAlpha(), 0);
}

TEST(NotchKinematics, TracksASmoothedVelocity)
{
    NotchKinematics kinematics;
    // The first update only records the position, so the velocity stays zero.
    kinematics.update({10.0f, 10.0f}, kTick);
    EXPECT_EQ(kinematics.getVelocity(), juce::Point<float>());
    kinematics.update({11.0f, 10.0f}, kTick);
    // 1 px in 1/120 s measures 120 px/s, and the smoothed velocity keeps 0.72 of the old value and
    // takes 0.28 of the new one: 0.28 * 120 = 33.6.
    EXPECT_NEAR(kinematics.getVelocity().x, 0.28f * 120.0f, 1e-3f);
    kinematics.update({12.0f, 10.0f}, kTick);
    // The next sample gives 0.72 * 33.6 + 0.28 * 120 = 57.792.
    EXPECT_NEAR(kinematics.getVelocity().x, 0.28f * 120.0f + 0.72f * 0.28f * 120.0f, 1e-3f);
    // A step too short to measure restarts the tracking.
    kinematics.update({50.0f, 10.0f}, 1e-7f);
    EXPECT_EQ(kinematics.getVelocity(), juce::Point<float>());
    EXPECT_EQ(kinematics.getPosition(), juce::Point<float>(50.0f, 10.0f));
    kinematics.reset();
    // After reset, the next update counts as the first again.
    EXPECT_FALSE(kinematics.isInitialised());
}

TEST(ParticleEmitter, EmitsInProportionToSpeedAboveTheMinimum)
{
    juce::Random random(42);
    struct Case
    {
        float speed;
        int ticks;
        int expected;
    };
    // At 135 px/s the accumulator gains (135 - 10) * 0.08 / 120 = 0.0833 per tick.
    const Case cases[] = {{5.0f, 240, 0}, {10.0f, 240, 0}, {135.0f, 11, 0}, {135.0f, 13, 1}, {135.0f, 121, 10}};
    // At or below 10 px/s nothing is emitted. At 135 px/s the 0.0833 per tick reaches 1 at about
    // the twelfth tick, so 11 ticks give none, 13 give one and 121 (about 10.08) give ten.
    for (const auto& c : cases)
    {
        // Each case gets a fresh emitter and system, so no accumulated emission carries over; the
        // random source is shared between cases.
        ParticleEmitter emitter;
        emitter.setRandomSource(random);
        ParticleSystem system(1024);
        juce::Point<float> position;
        for (int i = 0; i < c.ticks; ++i)
        {
            // The position advances by exactly the passed velocity times the tick.
            position += juce::Point<float>(c.speed * kTick, 0.0f);
            emitter.emit(system, position, {c.speed, 0.0f}, kTick);
        }
        EXPECT_EQ(system.size(), c.expected) << c.speed << " " << c.ticks;
    }
}

TEST(ParticleEmitter, ParticlesFlyBackwardsWithinTheCone)
{
    juce::Random random(7);
    ParticleEmitter emitter;
    emitter.setRandomSource(random);
    ParticleSystem system(1024);
    const juce::Point<float> velocity(1000.0f, 0.0f);
    emitter.emit(system, {0.0f, 0.0f}, velocity, kTick);
    // By the rate above, the two calls accumulate (1000 - 10) * 0.08 * (1/120 + 0.05), about 4.6,
    // which is enough for more than two particles.
    emitter.emit(system, {10.0f, 0.0f}, velocity, 0.05f);
    ASSERT_GT(system.size(), 2);
    for (int i = 0; i < system.size(); ++i)
    {
        const auto& p = system[i];
        // Shed along the path just moved.
        EXPECT_GE(p.x, 0.0f);
        EXPECT_LE(p.x, 10.0f);
        // Backwards (minus the share of the emitter's own velocity), within +-0.55 rad.
        const juce::Point<float> own(p.vx - 0.06f * velocity.x, p.vy);
        const float speed = own.getDistanceFromOrigin();
        EXPECT_GE(speed, 20.0f - 1e-3f);
        EXPECT_LE(speed, 70.0f + 1e-3f);
        EXPECT_LT(own.x, 0.0f);
        // atan2(y, -x) is the angle away from straight backwards.
        EXPECT_LE(std::abs(std::atan2(own.y, -own.x)), 0.55f + 1e-4f);
        EXPECT_EQ(p.life, 1.0f);
    }
    // Nothing for a zero step.
    const int before = system.size();
    // A zero step emits nothing.
    emitter.emit(system, {20.0f, 0.0f}, velocity, 0.0f);
    EXPECT_EQ(system.size(), before);
}

TEST(LoopNotchTrailEffect, StartsStillAndLeavesATrailOnceMoving)
{
    juce::Random random(3);
    LoopNotchTrailEffect trail;
    trail.setRandomSource(random);
    // With no earlier position there is no motion, so there are no particles.
    trail.update({0.0f, 0.0f}, kTick);
    EXPECT_TRUE(trail.getParticles().isEmpty());
    for (int i = 1; i <= 120; ++i)
        trail.update({static_cast<float>(i) * 2.0f, 0.0f}, kTick);
    EXPECT_GT(trail.getParticles().size(), 5);
    trail.reset();
    EXPECT_TRUE(trail.isIdle());
    // After a reset the first update again reports no motion.
    trail.update({500.0f, 0.0f}, kTick);
    EXPECT_TRUE(trail.getParticles().isEmpty());
}
