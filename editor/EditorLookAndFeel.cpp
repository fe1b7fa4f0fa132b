/*
 * Sizes the bold button font by the UI scale, clamped to 0.7..1: a 30 px button at 0.7 gets
 * max(16, 20) x 0.7 = 14 px, and never less than 12.
 */
#include "EditorLookAndFeel.h"

#include "EditorIcons.h"

void EditorLookAndFeel::setUiScale(float scale)
{
    uiScale = juce::jlimit(0.7f, 1.0f, scale);
}

juce::Font EditorLookAndFeel::getTextButtonFont(juce::TextButton&, int buttonHeight)
{
    const float height = std::max(12.0f, std::max(16.0f, static_cast<float>(buttonHeight - 10)) * uiScale);
    return tolv_editor_detail::makeBoldFont(regularTypeface, height);
}
