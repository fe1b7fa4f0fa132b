/*
 * Builds JUCE mouse events and calls a component's mouseDown, mouseDrag and mouseUp handlers
 * directly, without going through desktop dispatch. down stores its point, and every later event
 * carries that point as the press position until the next down.
 */
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Synthesised mouse events delivered straight to a component's handlers.
class MouseEvents
{
public:
    explicit MouseEvents(juce::Component& target) : target(target) {}

    void down(juce::Point<float> at, int clicks = 1)
    {
        downAt = at;
        target.mouseDown(make(at, clicks, false));
    }
    void drag(juce::Point<float> to) { target.mouseDrag(make(to, 1, true)); }
    // The release counts as dragged only when it lands away from the last press point, so click,
    // which presses and releases at one point, never reports a drag.
    void up(juce::Point<float> at) { target.mouseUp(make(at, 1, at != downAt)); }
    void click(juce::Point<float> at, int clicks = 1)
    {
        down(at, clicks);
        up(at);
    }

private:
    juce::MouseEvent make(juce::Point<float> at, int clicks, bool dragged) const
    {
        const auto now = juce::Time::getCurrentTime();
        return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), at, juce::ModifierKeys(),
                                juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                                juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                                juce::MouseInputSource::defaultTiltY, &target, &target, now, downAt, now, clicks,
                                dragged);
    }

    juce::Component& target;
    juce::Point<float> downAt;
};
