#pragma once

#include "LoopFieldModel.h"
#include "LoopGeometry.h"
#include "editor/EditorTheme.h"
#include "editor/effects/LoopNotchTrailEffect.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>

// One loop drawn as a wobbling circle: its size the loop's length, a notch
// running round it for the playhead, dots and triangles for its other heads,
// and particle trails behind them. It animates itself at 120 Hz.
class Loop : public juce::Component, private juce::Timer
{
public:
    using Snapshot = LoopVisualSnapshot;
    using NotchState = tolv_editor_detail::NotchState;

    static constexpr int kFrameRateHz = 120;
    static constexpr int kNoteTrailCount = 128;
    static constexpr int kLengthRampTicks = 102;
    static constexpr int kPhaseRampTicks = 9;

    Loop(LoopFieldModel& model, tolv::VoiceHandle handle);
    ~Loop() override;

    void setSnapshot(const Snapshot& snapshot);
    void setSelected(bool selected);
    void setSelectionVisualEmphasis(bool emphasised);
    void setThemeMode(tolv::ui::ThemeMode mode);
    // The scatter of the trails' particles; the system's own by default.
    void setRandomSource(juce::Random& source);

    bool isSelected() const { return selected; }
    bool isEmphasised() const { return emphasised; }
    tolv::VoiceHandle getLoopHandle() const { return handle; }

    // Points in the parent's (the loop field's) coordinates.
    juce::Point<float> centreInParent() const { return getBounds().toFloat().getCentre(); }
    bool hitTestPoint(juce::Point<float> point) const;
    bool isPerimeterHit(juce::Point<float> point) const;
    // Jumps the playhead to the clicked point of a selected circle's rim;
    // true when the processor accepted the jump.
    bool cutToPointOnPerimeter(juce::Point<float> point);

    float visualRadius() const;
    NotchState computeNotchState() const;
    NotchState computeNotchStateForPhase(double phase) const;
    float loopSeedPhase() const { return seedFraction * 29.0f; }

    double getDisplayedLength() const { return displayedLength; }
    double getDisplayedPhase() const { return displayedPhase; }

    // One 120 Hz step: clock, ramps and trails.
    void advanceFrame();

    void paint(juce::Graphics& g) override;
    bool keyPressed(const juce::KeyPress&) override { return false; }

private:
    struct Ramp
    {
        double value = 0.0;
        double target = 0.0;
        double step = 0.0;
        int ticksLeft = 0;

        void start(double to, int ticks);
        void advance();
    };

    void applyLength(double lengthSeconds);
    void applyPhase(double phase);
    void updateTrails(float dt);
    juce::Point<float> contourPointInParent(double phase) const;
    const LoopHeadVisual* firstMainHead() const;
    juce::Colour outlineColour() const;
    void paintSmileFill(juce::Graphics& g, juce::Point<float> centre, float radius, const juce::Path& outline);
    void paintHeads(juce::Graphics& g, juce::Point<float> centre, float radius, juce::Colour colour);
    void paintMainNotch(juce::Graphics& g, juce::Point<float> centre, float radius, juce::Colour colour);
    void paintTrails(juce::Graphics& g, juce::Colour colour) const;
    void timerCallback() override;

    LoopFieldModel& model;
    tolv::VoiceHandle handle;
    float seedFraction;
    bool selected = false;
    bool emphasised = false;
    tolv::ui::ThemeMode themeMode = tolv::ui::ThemeMode::Dark;

    Snapshot snapshot;
    double rate = 1.0;
    bool hasLength = false;
    bool hasPhase = false;
    Ramp length;
    Ramp unwrappedPhase;
    double displayedLength = 0.0;
    double displayedPhase = 0.0;
    float clock = 0.0f;

    LoopNotchTrailEffect mainTrail;
    LoopNotchTrailEffect secondaryTrail;
    std::unique_ptr<std::array<LoopNotchTrailEffect, kNoteTrailCount>> noteTrails;
    std::array<bool, kNoteTrailCount> noteTrailActive{};
};
