#pragma once

#include "engine/core/VoiceHandle.h"

#include <juce_graphics/juce_graphics.h>

#include <optional>

// The loop field's arithmetic: where a circle sits for a pan and volume, how
// large it is for a length, its wobbling contour and the points on it.
namespace tolv::juce_ui
{
inline constexpr double kLoopVolumeMaxDb = 12.0;
inline constexpr double kLoopVolumeSilentFloorDb = -160.0;
} // namespace tolv::juce_ui

namespace tolv_editor_detail
{

inline constexpr float kLoopNoiseSeed = 11.0f;
inline constexpr float kMinCircleRadius = 7.0f;
inline constexpr int kContourSegments = 120;

struct PanVolume
{
    double pan = 0.0;
    double volumeDb = 0.0;
};

// None for a field smaller than 2 px either way.
std::optional<PanVolume> panVolumeFromPosition(juce::Rectangle<float> field, juce::Point<float> centre);
juce::Point<float> positionFromPanVolume(juce::Rectangle<float> field, double pan, double volumeDb);

// Each loop's own shape, from its handle: a fraction in [0, 1).
float loopSeedFraction(tolv::VoiceHandle handle);
float noise1D(float x, float noiseSeed = kLoopNoiseSeed);

// The contour's parameters (c, d, e, f): radius factor, seed offset, time factor and time offset.
struct ContourShape
{
    float radiusScale = 1.0f;
    float seedOffset = 0.0f;
    float timeScale = 1.0f;
    float timeOffset = 0.0f;
};

float contourRadiusForAngle(float radius, float theta, const ContourShape& shape, float seedFraction, float clock);
juce::Path buildLoopPath(juce::Point<float> centre, float radius, const ContourShape& shape, float seedFraction,
                         float clock);
float visualRadiusForBounds(float width, float height, double lengthSeconds);

struct NotchState
{
    float x = 0.0f;
    float y = 0.0f;
    float angle = 0.0f;
};

// Phase 0 at twelve o'clock, growing clockwise, on the outline's contour.
NotchState notchStateForPhase(juce::Point<float> centre, float radius, double phase, float seedFraction, float clock);
// A filled triangle travelling along the contour; direction +1 or -1.
juce::Path notchTriangle(const NotchState& notch, float direction);

bool circleContainsPoint(juce::Point<float> centre, float radius, juce::Point<float> point);
bool isPerimeterPoint(juce::Point<float> centre, float radius, juce::Point<float> point, float seedFraction,
                      float clock);
// The clockwise fraction of a turn from twelve o'clock to the point, in [0, 1).
double perimeterFraction(juce::Point<float> centre, juce::Point<float> point);

// The value congruent to phase (mod 1) nearest to the unwrapped current value.
double nearestUnwrappedPhase(double currentUnwrapped, double phase);

} // namespace tolv_editor_detail
