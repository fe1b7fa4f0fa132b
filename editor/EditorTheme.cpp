/*
 * Maps each theme mode to its six colours, to the next mode in the button's cycle and to its
 * settings name. A mode value outside the enum falls back to the dark palette and name, and steps
 * to Dark.
 */
#include "EditorTheme.h"

namespace tolv::ui
{

Palette paletteFor(ThemeMode mode)
{
    // Only the panel background is translucent, at 90 % opacity, in every theme.
    const float panelAlpha = 0.9f;
    switch (mode)
    {
    case ThemeMode::Light:
        return {juce::Colour(0xffffffff), juce::Colour(0xff000000), juce::Colour(0xff5f5f5f),
                juce::Colour(0xff8f2f2f), juce::Colour(0xffffffff).withAlpha(panelAlpha), juce::Colour(0xff000000)};
    case ThemeMode::Smile:
        return {juce::Colour(0xfffbf8cc), juce::Colour(0xff000000), juce::Colour(0xff5f5f5f),
                juce::Colour(0xff8f2f2f), juce::Colour(0xffffffff).withAlpha(panelAlpha), juce::Colour(0xff000000)};
    case ThemeMode::Dark:
    default:
        return {juce::Colour(0xff000000), juce::Colour(0xffffffff), juce::Colour(0xff8f8f8f),
                juce::Colour(0xffe58a8a), juce::Colour(0xff000000).withAlpha(panelAlpha), juce::Colour(0xffffffff)};
    }
}

ThemeMode nextThemeMode(ThemeMode mode)
{
    switch (mode)
    {
    case ThemeMode::Dark:
        return ThemeMode::Smile;
    case ThemeMode::Smile:
        return ThemeMode::Light;
    case ThemeMode::Light:
    default:
        return ThemeMode::Dark;
    }
}

const char* themeModeName(ThemeMode mode)
{
    switch (mode)
    {
    case ThemeMode::Light:
        return "light";
    case ThemeMode::Smile:
        return "smile";
    case ThemeMode::Dark:
    default:
        return "dark";
    }
}

} // namespace tolv::ui
