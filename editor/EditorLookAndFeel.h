#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The editor's fonts: its own typeface, bold, sized by the UI scale.
class EditorLookAndFeel : public juce::LookAndFeel_V4
{
public:
    void setUiScale(float scale);
    float getUiScale() const { return uiScale; }
    void setRegularTypeface(juce::Typeface::Ptr typeface) { regularTypeface = std::move(typeface); }

    juce::Font getTextButtonFont(juce::TextButton& button, int buttonHeight) override;

private:
    float uiScale = 1.0f;
    juce::Typeface::Ptr regularTypeface;
};

// A shape button that takes clicks anywhere in its bounds, not only on the
// icon's strokes.
class FullBoundsShapeButton : public juce::ShapeButton
{
public:
    using juce::ShapeButton::ShapeButton;
    bool hitTest(int x, int y) override { return getLocalBounds().contains(x, y); }
};
