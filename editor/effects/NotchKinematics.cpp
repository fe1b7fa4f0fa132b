/*
 * Tracks a point's last position and an exponentially smoothed velocity.
 */
#include "NotchKinematics.h"

namespace
{
constexpr float kNewVelocityWeight = 0.28f;
constexpr float kMinTimeStep = 1.0e-6f;
} // namespace

void NotchKinematics::update(juce::Point<float> newPosition, float dt)
{
    if (dt <= kMinTimeStep || !initialised)
    {
        position = newPosition;
        velocity = {};
        initialised = true;
        return;
    }
    // Each step keeps 72% of the old velocity: from rest, 10 px in 1/120 s reads 1200 px/s raw but
    // 336 px/s smoothed.
    velocity = (newPosition - position) / dt * kNewVelocityWeight + velocity * (1.0f - kNewVelocityWeight);
    position = newPosition;
}

void NotchKinematics::reset()
{
    position = {};
    velocity = {};
    initialised = false;
}
