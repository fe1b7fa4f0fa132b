#pragma once

#include "NotchKinematics.h"
#include "ParticleEmitter.h"
#include "ParticleSystem.h"

// The particles a loop's moving head leaves behind it. Positions are in the
// loop field's coordinates, so a trail stays put while its circle is dragged.
class LoopNotchTrailEffect
{
public:
    static constexpr int kMaxParticles = 1024;

    LoopNotchTrailEffect();

    void update(juce::Point<float> position, float dt);
    void render(juce::Graphics& g, juce::Colour colour, juce::Point<float> origin) const;
    void reset();

    void setRandomSource(juce::Random& source) { emitter.setRandomSource(source); }
    const ParticleSystem& getParticles() const { return particles; }
    bool isIdle() const { return particles.isEmpty() && !kinematics.isInitialised(); }

private:
    NotchKinematics kinematics;
    ParticleSystem particles{kMaxParticles};
    ParticleEmitter emitter;
};
