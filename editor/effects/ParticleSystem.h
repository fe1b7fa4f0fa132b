#pragma once

#include <juce_graphics/juce_graphics.h>

#include <vector>

// A bounded list of fading particles in birth order: the oldest is first, and
// it is the one dropped when the list is full.
class ParticleSystem
{
public:
    struct Particle
    {
        float x = 0.0f;
        float y = 0.0f;
        float vx = 0.0f;
        float vy = 0.0f;
        float life = 1.0f;
    };

    explicit ParticleSystem(int maxCount);

    void addParticle(const Particle& particle);
    void update(float dt);
    // Each particle a 3 x 3 px square, its alpha its remaining life.
    void render(juce::Graphics& g, juce::Colour colour, juce::Point<float> origin) const;
    void clear();

    int size() const { return static_cast<int>(particles.size()); }
    bool isEmpty() const { return particles.empty(); }
    const Particle& operator[](int index) const { return particles[static_cast<std::size_t>(index)]; }

private:
    int maxCount;
    std::vector<Particle> particles;
};
