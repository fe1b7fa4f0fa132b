#pragma once

#include "Loop.h"
#include "LoopFieldModel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The loop field: one circle per loop of the processor, kept in step with its
// loop list. A circle's place is its loop's pan (across) and volume (up and
// down). Click selects, drag sets pan and volume, a click on the selected
// circle's rim jumps the playhead, a drag on empty ground adjusts the footer's
// parameter and a double click there clears the selection.
class LoopManager : public juce::Component, public juce::SettableTooltipClient, private juce::Timer
{
public:
    static constexpr int kFrameRateHz = 60;
    static constexpr float kNewLoopOffsetPx = 22.0f;
    static constexpr float kBackgroundDragThresholdPx = 8.0f;
    static constexpr int kMaxCircleSide = 512;

    explicit LoopManager(LoopFieldModel& model);
    ~LoopManager() override;

    void setPanVolumeChangedCallback(std::function<void(double pan, double volumeDb)> callback);
    void setSelectionChangedCallback(std::function<void(bool hasSelection)> callback);
    void setBackgroundParameterDragCallback(std::function<void(double normalisedY)> callback);
    void setBackgroundParameterDragEndCallback(std::function<void(const juce::MouseEvent&)> callback);
    void setMouseDownInterceptCallback(std::function<bool(const juce::MouseEvent&)> callback);
    void setMouseMoveCallback(std::function<void(const juce::MouseEvent&)> callback);

    void setThemeMode(tolv::ui::ThemeMode mode);
    tolv::ui::ThemeMode getThemeMode() const { return themeMode; }
    // The scatter of every circle's trails, for circles made from now on too.
    void setRandomSource(juce::Random& source);

    void reconcileLoops();
    void syncToProcessorLoopNow(bool keepSelection);
    void selectLoop(tolv::VoiceHandle handle);
    void setSelectedLoop(std::optional<tolv::VoiceHandle> handle);
    bool hasSelectedLoop() const;
    std::optional<tolv::VoiceHandle> getSelectedLoopHandle() const;

    Loop* findLoop(tolv::VoiceHandle handle) const;
    Loop* loopAt(juce::Point<float> point) const;
    int getNumLoops() const { return static_cast<int>(loops.size()); }
    Loop* getLoop(int index) const { return loops[static_cast<std::size_t>(index)].get(); }

    void syncPositionFromPanVolume(double pan, double volumeDb);
    void syncPositionFromPanVolume(tolv::VoiceHandle handle, double pan, double volumeDb);
    void positionLoopAt(Loop& loop, juce::Point<float> centre);
    void applyLoopPanVolumeFromPosition(Loop& loop);

    void mouseDown(const juce::MouseEvent& event) override;
    void mouseDrag(const juce::MouseEvent& event) override;
    void mouseUp(const juce::MouseEvent& event) override;
    void mouseMove(const juce::MouseEvent& event) override;
    void mouseExit(const juce::MouseEvent& event) override;
    void resized() override;

private:
    void timerCallback() override;
    int circleSide() const;
    juce::Rectangle<float> field() const { return getLocalBounds().toFloat(); }
    // The square's top-left corner pulled in so that the square lies in the field.
    juce::Point<int> keepSquareInside(juce::Point<float> topLeft, int side) const;
    void placeNewLoop(Loop& loop, int existingCount);
    void refreshSnapshots();
    void clearDragState();
    void reportTimingIfDue(double snapshotMs);

    LoopFieldModel& model;
    std::vector<std::unique_ptr<Loop>> loops;
    std::optional<tolv::VoiceHandle> selectedLoop;
    tolv::ui::ThemeMode themeMode = tolv::ui::ThemeMode::Dark;
    juce::Random* randomSource = nullptr;
    LoopVisualSnapshot scratchSnapshot;

    bool draggingLoop = false;
    std::optional<tolv::VoiceHandle> draggedLoop;
    juce::Point<float> grabOffset;
    bool backgroundDragPending = false;
    bool backgroundDragActive = false;
    juce::Point<float> backgroundDragStart;

    std::function<void(double, double)> onPanVolumeChanged;
    std::function<void(bool)> onSelectionChanged;
    std::function<void(double)> onBackgroundParameterDrag;
    std::function<void(const juce::MouseEvent&)> onBackgroundParameterDragEnd;
    std::function<bool(const juce::MouseEvent&)> onMouseDownIntercept;
    std::function<void(const juce::MouseEvent&)> onMouseMove;

    bool timingDebug;
    unsigned long long reconcileCount = 0;
    unsigned long long snapshotCount = 0;
    double snapshotMsTotal = 0.0;
    double lastTimingReportMs = 0.0;
};
