/*
 * Turns a moving point's speed into particles. Speed above a threshold accumulates fractional
 * particle counts. Whole particles are scattered along the segment travelled since the previous
 * call and aimed backwards within a spread.
 */
#include "ParticleEmitter.h"

#include <cmath>

ParticleEmitter::ParticleEmitter() : ParticleEmitter(Config{}) {}

ParticleEmitter::ParticleEmitter(const Config& configToUse)
    : config(configToUse), random(&juce::Random::getSystemRandom())
{
}

void ParticleEmitter::emit(ParticleSystem& system, juce::Point<float> position, juce::Point<float> velocity,
                           float dt)
{
    // Zero, negative or NaN steps emit nothing and leave the last position unchanged.
    if (!(dt > 0.0f))
        return;
    if (!hasLastPosition)
    {
        lastPosition = position;
        hasLastPosition = true;
    }

    const float speed = std::hypot(velocity.x, velocity.y);
    if (speed >= config.minEmitSpeed)
    {
        // At 110 px/s with the defaults, (110 - 10) * 0.08 / 120 is about 0.067 per 1/120 s step,
        // so one particle every 15 steps; the fraction carries over.
        accumulator += (speed - config.minEmitSpeed) * config.particlesPerPixel * dt;
        const int count = static_cast<int>(std::floor(accumulator));
        if (count > 0)
        {
            accumulator -= static_cast<float>(count);
            const auto backward = -velocity / speed;
            const auto travelled = position - lastPosition;
            for (int i = 0; i < count; ++i)
            {
                // Each particle gets its own slot of the segment, jittered within it, so a fast
                // head leaves an even line rather than a clump.
                const float along = (static_cast<float>(i) + random->nextFloat()) / static_cast<float>(count);
                const float angle = random->nextFloat() * 2.0f * config.spreadRadians - config.spreadRadians;
                const float particleSpeed =
                    config.minParticleSpeed + random->nextFloat() * (config.maxParticleSpeed - config.minParticleSpeed);
                const float c = std::cos(angle);
                const float s = std::sin(angle);
                // The backward unit vector rotated by angle.
                const juce::Point<float> direction(c * backward.x - s * backward.y, c * backward.y + s * backward.x);
                const auto start = lastPosition + travelled * along;
                const auto particleVelocity = direction * particleSpeed + velocity * config.velocityInheritance;
                system.addParticle({start.x, start.y, particleVelocity.x, particleVelocity.y, 1.0f});
            }
        }
    }
    lastPosition = position;
}

void ParticleEmitter::reset()
{
    accumulator = 0.0f;
    lastPosition = {};
    hasLastPosition = false;
}
