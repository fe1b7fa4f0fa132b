/*
 * Feeds each new head position through velocity smoothing into the emitter, then ages the
 * particles; reset clears all three so the next update starts fresh.
 */
#include "LoopNotchTrailEffect.h"

LoopNotchTrailEffect::LoopNotchTrailEffect() = default;

void LoopNotchTrailEffect::update(juce::Point<float> position, float dt)
{
    kinematics.update(position, dt);
    emitter.emit(particles, position, kinematics.getVelocity(), dt);
    particles.update(dt);
}

void LoopNotchTrailEffect::render(juce::Graphics& g, juce::Colour colour, juce::Point<float> origin) const
{
    particles.render(g, colour, origin);
}

void LoopNotchTrailEffect::reset()
{
    kinematics.reset();
    emitter.reset();
    particles.clear();
}
