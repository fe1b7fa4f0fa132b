/*
 * A 60 Hz timer keeps one Loop component per model handle: reconcileLoops drops circles whose
 * handle has left the model's list, creates and places circles for new handles, re-applies the
 * selection and copies each loop's visual snapshot in through one reused scratch snapshot. Every
 * mouse event lands here because the circles ignore clicks, and loopAt does the hit testing. A
 * press on a circle selects it, then either hands a rim click to the already selected loop or
 * starts a drag that reports pan and volume. A press on empty ground arms a vertical background
 * drag, and a double click there clears the selection. Pan and volume set from outside move a
 * circle through syncPositionFromPanVolume, except for the circle being dragged.
 */
#include "LoopManager.h"

#include "editor/EditorScale.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace tolv_editor_detail;

// timingDebug is read only once, here. The timer runs reconcileLoops kFrameRateHz times a second.
LoopManager::LoopManager(LoopFieldModel& modelToUse)
    : model(modelToUse), timingDebug(isUiTimingDebugEnabled())
{
    setOpaque(false);
    startTimerHz(kFrameRateHz);
}

LoopManager::~LoopManager()
{
    // The timer is stopped before the loops vector is destroyed. Base Timer teardown runs after
    // the members are gone, so without this a tick could reach a half-destroyed manager.
    stopTimer();
}

void LoopManager::setPanVolumeChangedCallback(std::function<void(double, double)> callback)
{
    onPanVolumeChanged = std::move(callback);
}

void LoopManager::setSelectionChangedCallback(std::function<void(bool)> callback)
{
    onSelectionChanged = std::move(callback);
}

void LoopManager::setBackgroundParameterDragCallback(std::function<void(double)> callback)
{
    onBackgroundParameterDrag = std::move(callback);
}

void LoopManager::setBackgroundParameterDragEndCallback(std::function<void(const juce::MouseEvent&)> callback)
{
    onBackgroundParameterDragEnd = std::move(callback);
}

void LoopManager::setMouseDownInterceptCallback(std::function<bool(const juce::MouseEvent&)> callback)
{
    onMouseDownIntercept = std::move(callback);
}

void LoopManager::setMouseMoveCallback(std::function<void(const juce::MouseEvent&)> callback)
{
    onMouseMove = std::move(callback);
}

void LoopManager::setThemeMode(tolv::ui::ThemeMode mode)
{
    if (themeMode == mode)
        return;
    themeMode = mode;
    for (auto& loop : loops)
        loop->setThemeMode(mode);
    repaint();
}

void LoopManager::setRandomSource(juce::Random& source)
{
    // Only a pointer is kept, so the Random must stay alive while it is in use. reconcileLoops
    // passes it to every circle it creates later.
    randomSource = &source;
    for (auto& loop : loops)
        loop->setRandomSource(source);
}

void LoopManager::timerCallback()
{
    reconcileLoops();
}

int LoopManager::circleSide() const
{
    // The side is the smaller of width and height, capped at kMaxCircleSide and never below 1. For
    // example, 800x300 gives 300 and 1200x900 gives 512.
    return std::max(1, std::min({getWidth(), getHeight(), kMaxCircleSide}));
}

juce::Point<int> LoopManager::keepSquareInside(juce::Point<float> topLeft, int side) const
{
    const float half = static_cast<float>(side) / 2.0f;
    auto centre = topLeft + juce::Point<float>(half, half);
    const auto area = field();
    // The centre is clamped, not the corner. The std::max keeps the lower bound at or below the
    // upper one when the field is narrower than the square, which pins the centre at x + half. For
    // example, with width 800, side 300 and topLeft.x 600, the centre is 750, clamped to 650, so
    // the corner becomes 500.
    centre.x = juce::jlimit(area.getX() + half, std::max(area.getX() + half, area.getRight() - half), centre.x);
    centre.y = juce::jlimit(area.getY() + half, std::max(area.getY() + half, area.getBottom() - half), centre.y);
    return {static_cast<int>(std::lround(centre.x - half)), static_cast<int>(std::lround(centre.y - half))};
}

void LoopManager::placeNewLoop(Loop& loop, int existingCount)
{
    const int side = circleSide();
    const auto area = field();
    // Each new circle starts diagonally offset by kNewLoopOffsetPx per existing circle. The third
    // circle (existingCount 2) starts 44 px right of and below the centre, and is then pulled
    // fully inside the field.
    const float offset = kNewLoopOffsetPx * static_cast<float>(existingCount);
    juce::Point<float> centre(area.getCentreX() + offset, area.getCentreY() + offset);
    centre.x = juce::jlimit(area.getX(), area.getRight(), centre.x);
    centre.y = juce::jlimit(area.getY(), area.getBottom(), centre.y);
    const float half = static_cast<float>(side) / 2.0f;
    loop.setBounds(juce::Rectangle<int>(side, side).withPosition(keepSquareInside(centre - juce::Point<float>(half, half), side)));
}

void LoopManager::reconcileLoops()
{
    if (!model.isReady())
    {
        // With no ready model, every circle is dropped. setSelectedLoop fires the selection
        // callback only if something had been selected.
        loops.clear();
        setSelectedLoop(std::nullopt);
        return;
    }
    const auto handles = model.getLoopHandles();
    const auto listed = [&handles](tolv::VoiceHandle handle) {
        return std::find(handles.begin(), handles.end(), handle) != handles.end();
    };
    loops.erase(std::remove_if(loops.begin(), loops.end(),
                               [&listed](const std::unique_ptr<Loop>& loop) { return !listed(loop->getLoopHandle()); }),
                loops.end());

    for (const auto handle : handles)
    {
        if (findLoop(handle) != nullptr)
            continue;
        auto loop = std::make_unique<Loop>(model, handle);
        loop->setThemeMode(themeMode);
        // Circles take no mouse clicks themselves, so every press reaches mouseDown here and is
        // resolved through loopAt.
        loop->setInterceptsMouseClicks(false, false);
        if (randomSource != nullptr)
            loop->setRandomSource(*randomSource);
        // The count is taken before push_back, so the offset counts only the circles that already
        // exist.
        placeNewLoop(*loop, static_cast<int>(loops.size()));
        addAndMakeVisible(*loop);
        loops.push_back(std::move(loop));
    }

    // Calling setSelectedLoop again with the same value reapplies the selected flag and emphasis
    // to freshly created circles. Because the value is unchanged, no callback fires.
    if (selectedLoop.has_value() && findLoop(*selectedLoop) == nullptr)
        setSelectedLoop(std::nullopt);
    else
        setSelectedLoop(selectedLoop);

    refreshSnapshots();
}

void LoopManager::refreshSnapshots()
{
    const double started = timingDebug ? juce::Time::getMillisecondCounterHiRes() : 0.0;
    for (auto& loop : loops)
    {
        // A loop whose snapshot can't be read is skipped this tick and gets no new snapshot.
        if (!model.readLoopSnapshot(loop->getLoopHandle(), scratchSnapshot))
            continue;
        loop->setSnapshot(scratchSnapshot);
        ++snapshotCount;
    }
    if (timingDebug)
    {
        ++reconcileCount;
        reportTimingIfDue(juce::Time::getMillisecondCounterHiRes() - started);
    }
}

void LoopManager::reportTimingIfDue(double snapshotMs)
{
    snapshotMsTotal += snapshotMs;
    const double now = juce::Time::getMillisecondCounterHiRes();
    // A report is written at most once a second. In between, per-tick times add up, and the
    // average is per snapshot. For example, 60 ticks of 0.3 ms with 3 loops give 18 ms over 180
    // snapshots, which is 0.1 ms.
    if (now - lastTimingReportMs < 1000.0)
        return;
    const double average = snapshotCount > 0 ? snapshotMsTotal / static_cast<double>(snapshotCount) : 0.0;
    std::fprintf(stderr, "[UIDBG_SNAPSHOT reconcile=%llu snapshots=%llu avgSnapshotMs=%.3f loops=%zu]\n",
                 reconcileCount, snapshotCount, average, loops.size());
    lastTimingReportMs = now;
    reconcileCount = 0;
    snapshotCount = 0;
    snapshotMsTotal = 0.0;
}

void LoopManager::syncToProcessorLoopNow(bool keepSelection)
{
    const auto previous = selectedLoop;
    reconcileLoops();
    // The selection survives only when keepSelection is set and its circle still exists after the
    // sync. In every other case it is cleared.
    if (keepSelection && previous.has_value() && findLoop(*previous) != nullptr)
        setSelectedLoop(previous);
    else
        setSelectedLoop(std::nullopt);
}

void LoopManager::selectLoop(tolv::VoiceHandle handle)
{
    // Reconciling first lets a handle the model has just added be selected at once. A handle with
    // no circle leaves the selection as it was.
    reconcileLoops();
    if (findLoop(handle) != nullptr)
        setSelectedLoop(handle);
}

void LoopManager::setSelectedLoop(std::optional<tolv::VoiceHandle> handle)
{
    // The flags below are reapplied even when nothing changed, but the callback fires only on a
    // real change, with whether anything is now selected. Emphasis is on for every circle only
    // while nothing is selected.
    const bool changed = handle.has_value() != selectedLoop.has_value() ||
                         (handle.has_value() && *handle != *selectedLoop);
    selectedLoop = handle;
    for (auto& loop : loops)
    {
        loop->setSelected(handle.has_value() && loop->getLoopHandle() == *handle);
        loop->setSelectionVisualEmphasis(!handle.has_value());
    }
    if (handle.has_value())
        if (auto* loop = findLoop(*handle))
            loop->toFront(false);
    if (changed && onSelectionChanged)
        onSelectionChanged(handle.has_value());
}

bool LoopManager::hasSelectedLoop() const
{
    return selectedLoop.has_value() && findLoop(*selectedLoop) != nullptr;
}

std::optional<tolv::VoiceHandle> LoopManager::getSelectedLoopHandle() const
{
    return hasSelectedLoop() ? selectedLoop : std::nullopt;
}

Loop* LoopManager::findLoop(tolv::VoiceHandle handle) const
{
    for (const auto& loop : loops)
        if (loop->getLoopHandle() == handle)
            return loop.get();
    return nullptr;
}

Loop* LoopManager::loopAt(juce::Point<float> point) const
{
    // Among circles whose hit test accepts the point, the one with the nearest centre wins,
    // whatever their stacking order. On a tie the earlier circle in the vector is kept. Squared
    // distance is enough for comparing.
    Loop* nearest = nullptr;
    float nearestDistance = 0.0f;
    for (const auto& loop : loops)
    {
        if (!loop->hitTestPoint(point))
            continue;
        const float distance = loop->centreInParent().getDistanceSquaredFrom(point);
        if (nearest == nullptr || distance < nearestDistance)
        {
            nearest = loop.get();
            nearestDistance = distance;
        }
    }
    return nearest;
}

void LoopManager::syncPositionFromPanVolume(double pan, double volumeDb)
{
    if (selectedLoop.has_value())
        syncPositionFromPanVolume(*selectedLoop, pan, volumeDb);
}

void LoopManager::syncPositionFromPanVolume(tolv::VoiceHandle handle, double pan, double volumeDb)
{
    // While the user drags this loop, outside pan and volume updates are ignored so the pointer's
    // position wins.
    if (draggingLoop && draggedLoop.has_value() && *draggedLoop == handle)
        return;
    auto* loop = findLoop(handle);
    if (loop == nullptr)
        return;
    const auto centre = positionFromPanVolume(field(), pan, volumeDb);
    // The circle keeps its size, centred on the mapped point. Edges are rounded outward, so a
    // float left of 10.5 and right of 310.5 become 10 and 311, one pixel wider.
    const auto bounds = loop->getBounds().toFloat().withCentre(centre);
    loop->setBounds(juce::Rectangle<int>::leftTopRightBottom(
        static_cast<int>(std::floor(bounds.getX())), static_cast<int>(std::floor(bounds.getY())),
        static_cast<int>(std::ceil(bounds.getRight())), static_cast<int>(std::ceil(bounds.getBottom()))));
}

void LoopManager::positionLoopAt(Loop& loop, juce::Point<float> centre)
{
    const auto area = field();
    // Only the centre is clamped to the field, so a dragged circle may hang half outside it,
    // unlike circles placed with keepSquareInside.
    const juce::Point<float> clamped(juce::jlimit(area.getX(), area.getRight(), centre.x),
                                     juce::jlimit(area.getY(), area.getBottom(), centre.y));
    loop.setCentrePosition(clamped.roundToInt());
}

void LoopManager::applyLoopPanVolumeFromPosition(Loop& loop)
{
    const auto panVolume = panVolumeFromPosition(field(), loop.centreInParent());
    // Nothing is reported for a field under 2 px or for a loop that isn't selected. mouseDown
    // selects a circle before it can be dragged.
    if (!panVolume.has_value() || !selectedLoop.has_value() || loop.getLoopHandle() != *selectedLoop)
        return;
    if (onPanVolumeChanged)
        onPanVolumeChanged(panVolume->pan, panVolume->volumeDb);
}

void LoopManager::clearDragState()
{
    draggingLoop = false;
    draggedLoop.reset();
    backgroundDragPending = false;
    backgroundDragActive = false;
}

void LoopManager::mouseDown(const juce::MouseEvent& event)
{
    // An intercepting callback consumes the press and clears drag state, so the following drag and
    // mouseUp do nothing.
    if (onMouseDownIntercept && onMouseDownIntercept(event))
    {
        clearDragState();
        return;
    }
    reconcileLoops();
    const auto point = event.position;
    if (auto* loop = loopAt(point))
    {
        const bool wasSelected = selectedLoop.has_value() && *selectedLoop == loop->getLoopHandle();
        setSelectedLoop(loop->getLoopHandle());
        // A rim click counts only on a circle that was already selected before this press, so the
        // first press just selects. When the cut takes the point, no drag starts.
        if (wasSelected && loop->cutToPointOnPerimeter(point))
            return;
        draggingLoop = true;
        draggedLoop = loop->getLoopHandle();
        // The offset keeps the grabbed point fixed against the centre for the whole drag.
        grabOffset = loop->centreInParent() - point;
        loop->toFront(false);
        if (loop->isShowing())
            loop->grabKeyboardFocus();
        return;
    }
    if (event.getNumberOfClicks() >= 2)
    {
        setSelectedLoop(std::nullopt);
        return;
    }
    // A press on empty ground only arms the background drag. It becomes active once the pointer
    // moves kBackgroundDragThresholdPx from here.
    backgroundDragPending = true;
    backgroundDragActive = false;
    backgroundDragStart = point;
}

void LoopManager::mouseDrag(const juce::MouseEvent& event)
{
    if (backgroundDragPending && !backgroundDragActive &&
        event.position.getDistanceFrom(backgroundDragStart) >= kBackgroundDragThresholdPx)
        backgroundDragActive = true;
    if (backgroundDragActive && getHeight() >= 2)
    {
        if (onBackgroundParameterDrag)
            onBackgroundParameterDrag(juce::jlimit(0.0, 1.0, static_cast<double>(event.position.y) / getHeight()));
        return;
    }
    if (!draggingLoop || !draggedLoop.has_value())
        return;
    if (auto* loop = findLoop(*draggedLoop))
    {
        // Pan and volume are pushed out on every drag event, not only at release.
        positionLoopAt(*loop, event.position + grabOffset);
        applyLoopPanVolumeFromPosition(*loop);
    }
}

void LoopManager::mouseUp(const juce::MouseEvent& event)
{
    draggingLoop = false;
    draggedLoop.reset();
    // The end callback fires only if the background drag actually passed the threshold.
    if (backgroundDragActive && onBackgroundParameterDragEnd)
        onBackgroundParameterDragEnd(event);
    backgroundDragPending = false;
    backgroundDragActive = false;
}

void LoopManager::mouseMove(const juce::MouseEvent& event)
{
    if (onMouseMove)
        onMouseMove(event);
}

void LoopManager::mouseExit(const juce::MouseEvent& event)
{
    // Leaving the component is reported through the same move callback.
    if (onMouseMove)
        onMouseMove(event);
}

void LoopManager::resized()
{
    reconcileLoops();
    const int side = circleSide();
    for (auto& loop : loops)
    {
        if (getWidth() <= 0 || getHeight() <= 0)
        {
            loop->setSize(1, 1);
            continue;
        }
        // Each circle is resized to the new side with its top-left corner as anchor, then pulled
        // inside. A zero-size component shrinks every circle to 1x1 instead.
        loop->setBounds(juce::Rectangle<int>(side, side)
                            .withPosition(keepSquareInside(loop->getPosition().toFloat(), side)));
    }
}
