/*
 * Geometry behind the loop circles: it maps a field position to pan and volume and back, hashes a
 * loop handle to a stable seed, and builds a wobbling contour from sines and value noise that
 * animates with a clock. Notch placement, rim hit tests and perimeter fractions all measure phase
 * clockwise from the top, so a clicked point and a drawn notch agree.
 */
#include "LoopGeometry.h"

#include <cmath>
#include <cstdint>

namespace tolv_editor_detail
{
namespace
{
constexpr float kTwoPi = juce::MathConstants<float>::twoPi;
constexpr double kSilentGain = 1.0e-8;
constexpr float kPerimeterTolerancePx = 12.0f;
// log10(600 s) + 2: lengths from 0.01 s to 600 s span the whole size range.
constexpr double kLengthDecades = 4.778151250383644;

std::uint32_t mix(std::uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

float fract(float x)
{
    return x - std::floor(x);
}

float hashNoise(float i, float noiseSeed)
{
    const float sigma = noiseSeed * 31.37f;
    return 2.0f * fract(sinf((i + sigma) * 127.1f) * 43758.547f) - 1.0f;
}
} // namespace

std::optional<PanVolume> panVolumeFromPosition(juce::Rectangle<float> field, juce::Point<float> centre)
{
    if (field.getWidth() < 2.0f || field.getHeight() < 2.0f)
        return std::nullopt;
    const double v = juce::jlimit(0.0, 1.0, static_cast<double>((centre.y - field.getY()) / field.getHeight()));
    double volumeDb = 0.0;
    // At the top v is 0 and gives the maximum dB, falling 24 dB per full height, so the middle
    // sits 12 dB below the maximum.
    if (v <= 0.5)
    {
        // Linear in dB above the middle, linear in amplitude below it.
        volumeDb = tolv::juce_ui::kLoopVolumeMaxDb - 24.0 * v;
    }
    else
    {
        // Below the middle, gain falls linearly from 1 to 0 at the bottom: v = 0.75 gives gain
        // 0.5, about -6 dB.
        const double gain = 1.0 - 2.0 * (v - 0.5);
        volumeDb = gain <= kSilentGain ? tolv::juce_ui::kLoopVolumeSilentFloorDb
                                       : std::max(tolv::juce_ui::kLoopVolumeSilentFloorDb, 20.0 * std::log10(gain));
    }
    const double pan = static_cast<double>((centre.x - field.getX()) / field.getWidth()) * 2.0 - 1.0;
    return PanVolume{pan, volumeDb};
}

juce::Point<float> positionFromPanVolume(juce::Rectangle<float> field, double pan, double volumeDb)
{
    // A NaN pan centres the point horizontally, and a NaN volume centres it vertically.
    const double fx = (juce::jlimit(-1.0, 1.0, std::isnan(pan) ? 0.0 : pan) + 1.0) / 2.0;
    double fy = 0.5;
    if (std::isnan(volumeDb))
        fy = 0.5;
    else if (volumeDb <= -159.999999999)
        fy = 1.0;
    else
    {
        const double u = juce::jlimit(tolv::juce_ui::kLoopVolumeSilentFloorDb, tolv::juce_ui::kLoopVolumeMaxDb, volumeDb);
        // Inverts panVolumeFromPosition: non-negative dB fills the top half by its ratio to the
        // maximum, and negative dB fills the bottom half by amplitude, so -6 dB (gain about 0.5)
        // lands near 0.75.
        if (u >= 0.0)
            fy = juce::jlimit(0.0, 0.5, (tolv::juce_ui::kLoopVolumeMaxDb - u) / tolv::juce_ui::kLoopVolumeMaxDb * 0.5);
        else
        {
            const double gain = std::pow(10.0, u / 20.0);
            fy = gain <= kSilentGain ? 1.0 : juce::jlimit(0.5, 1.0, 0.5 + (1.0 - gain) * 0.5);
        }
    }
    const juce::Point<float> centre(field.getX() + static_cast<float>(fx) * field.getWidth(),
                                    field.getY() + static_cast<float>(fy) * field.getHeight());
    return {juce::jlimit(field.getX(), field.getRight(), centre.x),
            juce::jlimit(field.getY(), field.getBottom(), centre.y)};
}

// The same handle always gives the same fraction in 0..1, so each loop keeps its own wobble; id
// and generation are both mixed in, so a reused id with a new generation looks different.
float loopSeedFraction(tolv::VoiceHandle handle)
{
    const std::uint32_t lo = handle.id;
    const std::uint32_t hi = handle.generation;
    std::uint32_t h = (lo + 0x3b581719u) ^ 0x9e3779b9u;
    h ^= (h << 6) + hi + (h >> 2) + 0xc2b2ae35u;
    h = mix(mix(h) ^ 0x63d83595u);
    // Rounding to float could reach 1 for the largest hashes.
    const float fraction = static_cast<float>(static_cast<double>(h) / 4294967296.0);
    return std::min(fraction, std::nextafter(1.0f, 0.0f));
}

float noise1D(float x, float noiseSeed)
{
    const float i = std::floor(x);
    const float f = x - i;
    // Smoothstep weight, so the noise curve has no kinks at the integers.
    const float s = (3.0f - 2.0f * f) * f * f;
    const float a = hashNoise(i, noiseSeed);
    const float b = hashNoise(i + 1.0f, noiseSeed);
    return a + (b - a) * s;
}

float contourRadiusForAngle(float radius, float theta, const ContourShape& shape, float seedFraction, float clock)
{
    const float r = radius * shape.radiusScale;
    const float w = shape.seedOffset + 29.0f * seedFraction;
    const float t = shape.timeOffset + shape.timeScale * clock;
    const float sinT = sinf(theta);
    const float cosT = cosf(theta);
    const float first = 0.3f * sinf(5.0f * theta - 1.3f * t + 0.41f * w) +
                        0.12f * sinf(7.0f * theta + 0.95f * t - 0.29f * w) +
                        0.2f * noise1D(2.4f * sinT + 2.4f * cosT + 0.91f * w + 0.48f * t);
    const float second = 0.26f * sinf(2.0f * theta + 0.42f * t + 0.31f * w) +
                         0.1f * sinf(3.0f * theta - 0.27f * t - 0.17f * w) +
                         0.45f * noise1D(1.2f * cosT + 0.2f * t + w) +
                         0.3f * noise1D(1.1f * sinT + 1.43f * w - 0.17f * t) +
                         0.15f * noise1D(1.45f * sinT * cosT + 0.11f * t + 0.67f * w);
    // The first sum is at most 0.62 in size and the second 1.26, so the contour stays within about
    // 11% of r (1.4% plus 9.45%) and never drops below 1 px.
    return std::max(1.0f, r + r * 0.022f * first + r * 0.075f * second);
}

juce::Path buildLoopPath(juce::Point<float> centre, float radius, const ContourShape& shape, float seedFraction,
                         float clock)
{
    juce::Path path;
    path.preallocateSpace(3 * (kContourSegments + 2));
    // i runs to kContourSegments inclusive, so the last point repeats the first angle and closes
    // the ring.
    for (int i = 0; i <= kContourSegments; ++i)
    {
        const float theta = static_cast<float>(i) / static_cast<float>(kContourSegments) * kTwoPi;
        const float r = contourRadiusForAngle(radius, theta, shape, seedFraction, clock);
        const juce::Point<float> point(centre.x + r * cosf(theta), centre.y + r * sinf(theta));
        if (i == 0)
            path.startNewSubPath(point);
        else
            path.lineTo(point);
    }
    path.closeSubPath();
    return path;
}

float visualRadiusForBounds(float width, float height, double lengthSeconds)
{
    // The largest radius is half the shorter side minus 6 px, kept within 1..250 px and never
    // below kMinCircleRadius.
    const float maxRadius = std::max(kMinCircleRadius, juce::jlimit(1.0f, 250.0f, std::min(width, height) / 2.0f - 6.0f));
    // Length is mapped on a log scale and then squared: 1 s gives t = 2 / 4.778 ≈ 0.419 and t² ≈
    // 0.175, so the radius sits 17.5% of the way from minimum to maximum; 0.01 s or less gives the
    // minimum.
    const double t = juce::jlimit(0.0, 1.0, (std::log10(std::max(lengthSeconds, 0.01)) + 2.0) / kLengthDecades);
    const float radius = kMinCircleRadius + (maxRadius - kMinCircleRadius) * static_cast<float>(std::min(1.0, t * t));
    return juce::jlimit(kMinCircleRadius, maxRadius, radius);
}

NotchState notchStateForPhase(juce::Point<float> centre, float radius, double phase, float seedFraction, float clock)
{
    // Phase is clamped to 0..1. Phase 0 sits at the top (angle -π/2) and grows clockwise on
    // screen, where y points down, so 0.25 is at the right.
    const float angle = static_cast<float>(juce::jlimit(0.0, 1.0, phase)) * kTwoPi - kTwoPi / 4.0f;
    const float r = contourRadiusForAngle(radius, angle, {}, seedFraction, clock);
    return {centre.x + r * cosf(angle), centre.y + r * sinf(angle), angle};
}

juce::Path notchTriangle(const NotchState& notch, float direction)
{
    const juce::Point<float> p(notch.x, notch.y);
    // Unit tangent along increasing phase, flipped when direction is -1; at the top with direction
    // 1 it points right.
    const juce::Point<float> travel(direction * -sinf(notch.angle), direction * cosf(notch.angle));
    const auto tip = p + travel * 8.1f;
    const auto base = p - travel * 6.075f;
    const juce::Point<float> across(-travel.y, travel.x);
    juce::Path triangle;
    triangle.addTriangle(tip, base + across * 5.265f, base - across * 5.265f);
    return triangle;
}

bool circleContainsPoint(juce::Point<float> centre, float radius, juce::Point<float> point)
{
    // Generous reach: a 40 px radius accepts points up to 60 px from the centre.
    return centre.getDistanceFrom(point) <= 1.25f * radius + 10.0f;
}

bool isPerimeterPoint(juce::Point<float> centre, float radius, juce::Point<float> point, float seedFraction,
                      float clock)
{
    const auto delta = point - centre;
    const float theta = std::atan2(delta.y, delta.x);
    const float contour = contourRadiusForAngle(radius, theta, {}, seedFraction, clock);
    // The point must lie within 12 px of the wobbling contour at that angle, on either side.
    return std::abs(delta.getDistanceFromOrigin() - contour) <= kPerimeterTolerancePx;
}

double perimeterFraction(juce::Point<float> centre, juce::Point<float> point)
{
    const double dx = point.x - centre.x;
    const double dy = point.y - centre.y;
    // atan2(dx, -dy) measures clockwise from the top, matching notchStateForPhase: a point
    // straight right of the centre gives 0.25.
    double angle = std::atan2(dx, -dy);
    if (angle < 0.0)
        angle += juce::MathConstants<double>::twoPi;
    const double fraction = angle / juce::MathConstants<double>::twoPi;
    return fraction >= 1.0 ? 0.0 : fraction;
}

double nearestUnwrappedPhase(double currentUnwrapped, double phase)
{
    const double currentFraction = currentUnwrapped - std::floor(currentUnwrapped);
    double delta = phase - currentFraction;
    // Wraps delta into -0.5..0.5: from 3.98 with phase 0.02, delta -0.96 becomes 0.04 and the
    // result is 4.02; an exact half turn goes backward.
    delta -= std::floor(delta + 0.5);
    return currentUnwrapped + delta;
}

} // namespace tolv_editor_detail
