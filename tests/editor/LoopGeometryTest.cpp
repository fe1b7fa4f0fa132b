/*
 * Checks the loop field's pure geometry helpers against fixed numbers. It covers mapping a field
 * point to pan and volume and back, and circle radius from loop length. It also covers the seed
 * hash, 1D noise, the wobbling contour, the notch for a phase, hit tests, phase unwrapping and the
 * notch triangle. Most cases use an 800 x 600 field. Each table row pairs an input with the value
 * the helper must return within a tolerance.
 */
#include "editor/loopfield/LoopGeometry.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolv_editor_detail;

namespace
{
// With the origin at zero, the centre (400, 300) is pan 0 and 0 dB in the cases below.
const juce::Rectangle<float> kField(0.0f, 0.0f, 800.0f, 600.0f);
} // namespace

TEST(LoopGeometry, PositionGivesPanAndVolume)
{
    struct Case
    {
        juce::Point<float> centre;
        double pan;
        double volumeDb;
    };
    // The rows pin down pan = x / 400 - 1, so x = 200 gives -0.5. Above the centre, volume rises
    // linearly to +12 dB at the top, so y = 150 gives 6 dB. Below it, linear gain falls as (600 -
    // y) / 300, so y = 450 gives 0.5, about -6.02 dB, and the bottom edge gives the -160 dB floor.
    const Case cases[] = {
        {{400.0f, 300.0f}, 0.0, 0.0},
        {{400.0f, 0.0f}, 0.0, 12.0},
        {{400.0f, 150.0f}, 0.0, 6.0},
        {{400.0f, 450.0f}, 0.0, 20.0 * std::log10(0.5)},
        {{400.0f, 600.0f}, 0.0, -160.0},
        // Beyond the field the volume stays at its ends; the pan follows the centre.
        {{400.0f, -50.0f}, 0.0, 12.0},
        {{400.0f, 650.0f}, 0.0, -160.0},
        {{0.0f, 300.0f}, -1.0, 0.0},
        {{800.0f, 300.0f}, 1.0, 0.0},
        {{200.0f, 300.0f}, -0.5, 0.0},
    };
    for (const auto& c : cases)
    {
        const auto result = panVolumeFromPosition(kField, c.centre);
        ASSERT_TRUE(result.has_value());
        EXPECT_NEAR(result->pan, c.pan, 1e-9) << c.centre.toString();
        EXPECT_NEAR(result->volumeDb, c.volumeDb, 1e-6) << c.centre.toString();
    }
    // A field 1 px wide or 1.5 px tall yields no value, while a 2 x 2 field still does.
    EXPECT_FALSE(panVolumeFromPosition({0.0f, 0.0f, 1.0f, 600.0f}, {0.0f, 0.0f}).has_value());
    EXPECT_FALSE(panVolumeFromPosition({0.0f, 0.0f, 800.0f, 1.5f}, {0.0f, 0.0f}).has_value());
    EXPECT_TRUE(panVolumeFromPosition({0.0f, 0.0f, 2.0f, 2.0f}, {1.0f, 1.0f}).has_value());
}

TEST(LoopGeometry, PanAndVolumeGivePosition)
{
    struct Case
    {
        double pan;
        double volumeDb;
        juce::Point<float> expected;
    };
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // Pan is clamped to [-1, 1], so 3 lands on the right edge. Volume is clamped to [-160, +12]
    // dB, so 20 dB lands on the top edge. A NaN pan or volume falls back to the centre's value.
    // Both -inf and a value just above -160 dB land on the bottom edge.
    const Case cases[] = {
        {0.0, 0.0, {400.0f, 300.0f}},
        {0.0, 20.0 * std::log10(0.5), {400.0f, 450.0f}},
        {0.0, 20.0, {400.0f, 0.0f}},
        {0.0, 12.0, {400.0f, 0.0f}},
        {0.0, nan, {400.0f, 300.0f}},
        {0.0, -160.0, {400.0f, 600.0f}},
        {0.0, -inf, {400.0f, 600.0f}},
        {0.0, -159.9999999999, {400.0f, 600.0f}},
        {-1.0, 0.0, {0.0f, 300.0f}},
        {3.0, 0.0, {800.0f, 300.0f}},
        {nan, 0.0, {400.0f, 300.0f}},
    };
    for (const auto& c : cases)
    {
        const auto position = positionFromPanVolume(kField, c.pan, c.volumeDb);
        EXPECT_NEAR(position.x, c.expected.x, 1e-3f) << c.pan << " " << c.volumeDb;
        EXPECT_NEAR(position.y, c.expected.y, 1e-3f) << c.pan << " " << c.volumeDb;
    }
}

TEST(LoopGeometry, PositionAndPanVolumeAreInverses)
{
    // The grid includes the edges, so the -160 dB bottom row must map back too. y is checked to
    // 0.01 px and x to 0.001 px.
    for (float y = 0.0f; y <= 600.0f; y += 37.5f)
        for (float x = 0.0f; x <= 800.0f; x += 100.0f)
        {
            const auto panVolume = panVolumeFromPosition(kField, {x, y});
            ASSERT_TRUE(panVolume.has_value());
            const auto back = positionFromPanVolume(kField, panVolume->pan, panVolume->volumeDb);
            EXPECT_NEAR(back.x, x, 1e-3f);
            EXPECT_NEAR(back.y, y, 1e-2f) << panVolume->volumeDb;
        }
}

TEST(LoopGeometry, RadiusGrowsWithLengthBetweenItsLimits)
{
    // 512 x 512: maximum radius 250.
    struct Case
    {
        double seconds;
        float radius;
    };
    // t runs from 0 at 0.01 s to 1 at 600 s, since log10(600) + 2 = log10(60000); lengths outside
    // that range clamp to 7 and 250 px. For 60 s, t is about 0.7907 and t² about 0.6252, so the
    // radius is about 7 + 151.9 = 158.9 px.
    const Case cases[] = {
        {0.0, 7.0f},
        {0.005, 7.0f},
        {0.01, 7.0f},
        {600.0, 250.0f},
        {6000.0, 250.0f},
        // t = (log10(60) + 2) / log10(60000); 7 + 243 * t^2
        {60.0, 7.0f + 243.0f * static_cast<float>(std::pow((std::log10(60.0) + 2.0) / std::log10(60000.0), 2.0))},
    };
    // The 250 px limit at 512 x 512 is 512 / 2 - 6, the same rule as the 40 x 30 case.
    for (const auto& c : cases)
        EXPECT_NEAR(visualRadiusForBounds(512.0f, 512.0f, c.seconds), c.radius, 0.05f) << c.seconds;
    // A small circle: maximum min(40, 30)/2 - 6 = 9.
    EXPECT_FLOAT_EQ(visualRadiusForBounds(40.0f, 30.0f, 600.0), 9.0f);
    // Too small for its own limit: never below 7.
    EXPECT_FLOAT_EQ(visualRadiusForBounds(4.0f, 4.0f, 600.0), 7.0f);
}

TEST(LoopGeometry, SeedHashMatchesItsDefinition)
{
    // Expected values from an independent 32-bit implementation of the mix.
    struct Case
    {
        tolv::VoiceHandle handle;
        double fraction;
    };
    // The last row puts both id and generation at the top of the 32-bit range, so the mix must
    // hold there too.
    const Case cases[] = {
        {{0, 0}, 0.7989331185817719},
        {{0, 1}, 0.2881662086583674},
        {{1, 0}, 0.7614484243094921},
        {{15, 3}, 0.3721355798188597},
        {{0xFFFFFFFEu, 0xFFFFFFFFu}, 0.2764771555084735},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(loopSeedFraction(c.handle), c.fraction, 1e-7) << c.handle.id << "/" << c.handle.generation;
}

TEST(LoopGeometry, NoiseIsSmoothBoundedAndMeetsItsLatticeValues)
{
    // A step of 0.173 does not divide 1, so samples fall at many offsets inside lattice cells, on
    // both sides of zero.
    for (float x = -20.0f; x < 20.0f; x += 0.173f)
    {
        const float value = noise1D(x);
        EXPECT_GE(value, -1.0f);
        EXPECT_LE(value, 1.0f);
        // Small steps make small changes: no jumps between lattice cells.
        EXPECT_LT(std::abs(noise1D(x + 0.001f) - value), 0.02f) << x;
    }
    // At a lattice point the noise is the hash of that point.
    const float sigma = 11.0f * 31.37f;
    // The expected value repeats the hash: the fractional part of the scaled sine is mapped from
    // [0, 1) onto [-1, 1). Since 3.0 is a lattice point, no interpolation enters.
    const float raw = std::sin((3.0f + sigma) * 127.1f) * 43758.547f;
    EXPECT_NEAR(noise1D(3.0f), 2.0f * (raw - std::floor(raw)) - 1.0f, 1e-6f);
}

TEST(LoopGeometry, ContourStaysNearItsRadiusAndClosesOnItself)
{
    const float radius = 100.0f;
    for (float clock : {0.0f, 1.0f, 17.5f})
        for (int i = 0; i < 120; ++i)
        {
            const float theta = static_cast<float>(i) / 120.0f * juce::MathConstants<float>::twoPi;
            const float r = contourRadiusForAngle(radius, theta, {}, 0.37f, clock);
            // The wobble is at most (0.022 * 0.82 + 0.075 * 1.26) of the radius.
            EXPECT_GT(r, radius * 0.87f);
            // The stated bound is about 0.018 + 0.0945 = 0.1125, so 0.87 and 1.13 leave some
            // slack.
            EXPECT_LT(r, radius * 1.13f);
        }
    const auto path = buildLoopPath({200.0f, 200.0f}, radius, {}, 0.37f, 2.0f);
    juce::Path::Iterator it(path);
    int points = 0;
    juce::Point<float> first, last;
    // Counts only the subpath start and the line points; other element types are ignored.
    while (it.next())
    {
        if (it.elementType == juce::Path::Iterator::startNewSubPath || it.elementType == juce::Path::Iterator::lineTo)
        {
            if (points == 0)
                first = {it.x1, it.y1};
            last = {it.x1, it.y1};
            ++points;
        }
    }
    // 121 points for 120 segments: the final point repeats the first, which closes the contour.
    EXPECT_EQ(points, 121);
    EXPECT_NEAR(first.getDistanceFrom(last), 0.0f, 1e-3f);
    // The contour never drops below 1 px, whatever the radius.
    EXPECT_GE(contourRadiusForAngle(0.0f, 1.0f, {}, 0.5f, 3.0f), 1.0f);
}

TEST(LoopGeometry, NotchRunsClockwiseFromTwelveOClock)
{
    const juce::Point<float> centre(100.0f, 100.0f);
    struct Case
    {
        double phase;
        juce::Point<float> direction;
    };
    // Phase 0 points up, since screen y grows downward; 0.25 points right, 0.5 down and 0.75 left.
    // Both -0.5 and 1.5 land at the top, because the expected fraction clamps the phase to [0, 1]
    // and then wraps 1 to 0.
    const Case cases[] = {{0.0, {0.0f, -1.0f}}, {0.25, {1.0f, 0.0f}}, {0.5, {0.0f, 1.0f}},
                          {0.75, {-1.0f, 0.0f}}, {-0.5, {0.0f, -1.0f}}, {1.5, {0.0f, -1.0f}}};
    for (const auto& c : cases)
    {
        const auto notch = notchStateForPhase(centre, 50.0f, c.phase, 0.2f, 0.0f);
        const auto offset = juce::Point<float>(notch.x, notch.y) - centre;
        const float r = offset.getDistanceFromOrigin();
        EXPECT_NEAR(offset.x / r, c.direction.x, 1e-4f) << c.phase;
        EXPECT_NEAR(offset.y / r, c.direction.y, 1e-4f) << c.phase;
        EXPECT_NEAR(perimeterFraction(centre, {notch.x, notch.y}), std::fmod(juce::jlimit(0.0, 1.0, c.phase), 1.0), 1e-5)
            << c.phase;
    }
}

TEST(LoopGeometry, HitTestsAndPerimeterFractions)
{
    const juce::Point<float> centre(200.0f, 200.0f);
    const float radius = 80.0f;
    // Inside up to 1.25 R + 10 = 110 px from the centre.
    EXPECT_TRUE(circleContainsPoint(centre, radius, {200.0f, 200.0f}));
    EXPECT_TRUE(circleContainsPoint(centre, radius, {310.0f, 200.0f}));
    EXPECT_FALSE(circleContainsPoint(centre, radius, {310.5f, 200.0f}));

    // A rim point at phase 0.3 tests the band around the drawn edge rather than the bare radius.
    const auto rim = notchStateForPhase(centre, radius, 0.3, 0.6f, 4.0f);
    const juce::Point<float> onRim(rim.x, rim.y);
    const auto outward = (onRim - centre) / (onRim - centre).getDistanceFromOrigin();
    EXPECT_TRUE(isPerimeterPoint(centre, radius, onRim, 0.6f, 4.0f));
    // At least 11.5 px on either side of the rim counts as perimeter. 13 px outside does not, nor
    // does the centre.
    EXPECT_TRUE(isPerimeterPoint(centre, radius, onRim + outward * 11.5f, 0.6f, 4.0f));
    EXPECT_TRUE(isPerimeterPoint(centre, radius, onRim - outward * 11.5f, 0.6f, 4.0f));
    EXPECT_FALSE(isPerimeterPoint(centre, radius, onRim + outward * 13.0f, 0.6f, 4.0f));
    EXPECT_FALSE(isPerimeterPoint(centre, radius, centre, 0.6f, 4.0f));

    // Fractions run clockwise from twelve o'clock in [0, 1). A point just left of the top gives
    // almost 1 but stays below it.
    EXPECT_NEAR(perimeterFraction(centre, {200.0f, 100.0f}), 0.0, 1e-12);
    EXPECT_NEAR(perimeterFraction(centre, {300.0f, 200.0f}), 0.25, 1e-12);
    EXPECT_NEAR(perimeterFraction(centre, {200.0f, 300.0f}), 0.5, 1e-12);
    EXPECT_NEAR(perimeterFraction(centre, {100.0f, 200.0f}), 0.75, 1e-12);
    EXPECT_NEAR(perimeterFraction(centre, {199.999f, 100.0f}), 1.0, 1e-4);
    EXPECT_LT(perimeterFraction(centre, {199.999f, 100.0f}), 1.0);
}

TEST(LoopGeometry, UnwrappedPhaseTakesTheShortWayRound)
{
    struct Case
    {
        double current;
        double phase;
        double expected;
    };
    // Each expected value is the value congruent to phase mod 1 that lies nearest to current. From
    // 0.95, phase 0.05 becomes 1.05, 0.1 ahead, rather than 0.05, 0.9 behind. From 0.0, phase 0.6
    // becomes -0.4, while 0.4 stays 0.4.
    const Case cases[] = {
        {0.2, 0.3, 0.3}, {0.95, 0.05, 1.05}, {3.05, 0.95, 2.95}, {2.5, 0.5, 2.5}, {0.0, 0.4, 0.4}, {0.0, 0.6, -0.4},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(nearestUnwrappedPhase(c.current, c.phase), c.expected, 1e-12) << c.current << " " << c.phase;
}

TEST(LoopGeometry, NotchTrianglePointsAlongTheTravel)
{
    // The notch sits at (100, 50) with its third field at -pi/2, straight up on screen.
    const NotchState top{100.0f, 50.0f, -juce::MathConstants<float>::halfPi};
    // At twelve o'clock a forward notch travels right, a reverse one left.
    const auto forward = notchTriangle(top, 1.0f).getBounds();
    // Direction 1 stretches the triangle 8.1 px ahead of the notch and 6.075 px behind, with
    // half-height 5.265. Direction -1 mirrors it, so its left edge is 8.1 px from the notch.
    EXPECT_NEAR(forward.getRight(), 108.1f, 1e-3f);
    EXPECT_NEAR(forward.getX(), 100.0f - 6.075f, 1e-3f);
    EXPECT_NEAR(forward.getHeight(), 2.0f * 5.265f, 1e-3f);
    const auto reverse = notchTriangle(top, -1.0f).getBounds();
    EXPECT_NEAR(reverse.getX(), 100.0f - 8.1f, 1e-3f);
}
