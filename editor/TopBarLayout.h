#pragma once

#include <juce_graphics/juce_graphics.h>

#include <array>

namespace tolv_editor_detail
{

// Where the top bar's buttons go in an editor of the given bounds.
struct TopBarLayout
{
    juce::Rectangle<int> fullscreen;
    juce::Rectangle<int> theme;
    juce::Rectangle<int> gridStatus;
    // Rewind, stop, play, fast forward, record.
    std::array<juce::Rectangle<int>, 5> transport;
    int barHeight = 0;
};

TopBarLayout computeTopBarLayout(juce::Rectangle<int> bounds, bool isStandalone);

} // namespace tolv_editor_detail
