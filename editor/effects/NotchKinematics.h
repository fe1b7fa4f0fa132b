#pragma once

#include <juce_graphics/juce_graphics.h>

// A moving point's velocity, smoothed so that one uneven frame does not jolt it.
class NotchKinematics
{
public:
    void update(juce::Point<float> position, float dt);
    void reset();

    juce::Point<float> getPosition() const { return position; }
    juce::Point<float> getVelocity() const { return velocity; }
    bool isInitialised() const { return initialised; }

private:
    juce::Point<float> position;
    juce::Point<float> velocity;
    bool initialised = false;
};
