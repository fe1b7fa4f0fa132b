#pragma once

#include "ParticleSystem.h"

#include <juce_core/juce_core.h>

// Sheds particles behind a moving point, as many per second as it moves fast.
class ParticleEmitter
{
public:
    struct Config
    {
        float minEmitSpeed = 10.0f;
        float particlesPerPixel = 0.08f;
        float spreadRadians = 0.55f;
        float minParticleSpeed = 20.0f;
        float maxParticleSpeed = 70.0f;
        float velocityInheritance = 0.06f;
    };

    ParticleEmitter();
    explicit ParticleEmitter(const Config& config);

    void emit(ParticleSystem& system, juce::Point<float> position, juce::Point<float> velocity, float dt);
    void reset();

    // The source of the particles' scatter; the system's own by default.
    void setRandomSource(juce::Random& source) { random = &source; }
    float getAccumulator() const { return accumulator; }

private:
    Config config;
    juce::Random* random;
    float accumulator = 0.0f;
    juce::Point<float> lastPosition;
    bool hasLastPosition = false;
};
