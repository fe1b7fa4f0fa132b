#pragma once

#include <juce_graphics/juce_graphics.h>

namespace tolv::ui
{

enum class ThemeMode
{
    Dark = 0,
    Light = 1,
    Smile = 2,
};

struct Palette
{
    juce::Colour background;
    juce::Colour foreground;
    juce::Colour muted;
    juce::Colour accent;
    juce::Colour panelBackground;
    juce::Colour panelForeground;
};

Palette paletteFor(ThemeMode mode);
// The order the theme button steps through: Dark, Smile, Light, Dark.
ThemeMode nextThemeMode(ThemeMode mode);
// "dark", "light", "smile": the names in the settings file.
const char* themeModeName(ThemeMode mode);

} // namespace tolv::ui
