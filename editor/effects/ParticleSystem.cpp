/*
 * Holds particles that drift at constant velocity and fade out; update moves and ages them and
 * drops the dead, and render draws each one offset by the origin.
 */
#include "ParticleSystem.h"

#include <algorithm>

namespace
{
// A particle born with life 1 lasts 1.25 s.
constexpr float kLifeLossPerSecond = 0.8f;
constexpr float kParticleSize = 3.0f;
} // namespace

// A maximum below 1 is raised to 1, so addParticle always keeps the new particle.
ParticleSystem::ParticleSystem(int maxCountToUse) : maxCount(std::max(1, maxCountToUse)) {}

void ParticleSystem::addParticle(const Particle& particle)
{
    if (static_cast<int>(particles.size()) >= maxCount)
        particles.erase(particles.begin());
    particles.push_back(particle);
}

void ParticleSystem::update(float dt)
{
    if (!(dt > 0.0f))
        return;
    for (auto& particle : particles)
    {
        particle.x += particle.vx * dt;
        particle.y += particle.vy * dt;
        particle.life -= kLifeLossPerSecond * dt;
    }
    // remove_if keeps the survivors in their order, which the drop-oldest rule in addParticle
    // relies on.
    particles.erase(std::remove_if(particles.begin(), particles.end(),
                                   [](const Particle& particle) { return particle.life <= 0.0f; }),
                    particles.end());
}

void ParticleSystem::render(juce::Graphics& g, juce::Colour colour, juce::Point<float> origin) const
{
    for (const auto& particle : particles)
    {
        g.setColour(colour.withAlpha(juce::jlimit(0.0f, 1.0f, particle.life)));
        g.fillRect(particle.x - origin.x, particle.y - origin.y, kParticleSize, kParticleSize);
    }
}

void ParticleSystem::clear()
{
    particles.clear();
}
