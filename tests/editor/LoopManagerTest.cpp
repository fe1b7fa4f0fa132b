/*
 * Drives a LoopManager through FakeLoopFieldModel and synthesised mouse events. The tests check
 * circle placement, following the model's loop list, selection, and dragging into pan and volume.
 * They also cover rim clicks that request cuts, background drags and the easing of displayed
 * length and phase. The fixture records every callback the field raises, so each test can compare
 * the sequence afterwards.
 */
#include "FakeLoopFieldModel.h"
#include "MouseEvents.h"
#include "editor/loopfield/LoopManager.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
struct LoopFieldFixture : ::testing::Test
{
    FakeLoopFieldModel model;
    std::unique_ptr<LoopManager> field;
    std::vector<std::pair<double, double>> panVolumes;
    std::vector<bool> selectionChanges;
    std::vector<double> backgroundDrags;
    int backgroundDragEnds = 0;

    // Loops get length 10 s and phases 0, 0.1, 0.2 and so on. The callbacks are set before
    // setBounds and reconcileLoops, so the vectors also see anything those calls raise.
    void make(int loops, int width = 1200, int height = 1000)
    {
        for (int i = 0; i < loops; ++i)
            model.addLoop(10.0, 0.1 * i);
        field = std::make_unique<LoopManager>(model);
        field->setPanVolumeChangedCallback([this](double pan, double db) { panVolumes.emplace_back(pan, db); });
        field->setSelectionChangedCallback([this](bool has) { selectionChanges.push_back(has); });
        field->setBackgroundParameterDragCallback([this](double y) { backgroundDrags.push_back(y); });
        field->setBackgroundParameterDragEndCallback([this](const juce::MouseEvent&) { ++backgroundDragEnds; });
        field->setBounds(0, 0, width, height);
        field->reconcileLoops();
    }

    juce::Point<float> centreOf(int index) const { return field->getLoop(index)->centreInParent(); }

    // The notch is in the circle's own coordinates, so adding the circle's position gives a field
    // point on that circle's rim at the given phase.
    juce::Point<float> rimPoint(int index, double phase) const
    {
        const auto* loop = field->getLoop(index);
        const auto notch = loop->computeNotchStateForPhase(phase);
        return loop->getPosition().toFloat() + juce::Point<float>(notch.x, notch.y);
    }
};
} // namespace

TEST_F(LoopFieldFixture, NewCirclesStepDownAndRightAsFarAsTheFieldAllows)
{
    make(5);
    ASSERT_EQ(field->getNumLoops(), 5);
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ(field->getLoop(i)->getWidth(), 512);
        // The first centre is the field centre (600, 500), and each later circle steps 22 px right
        // and down, so the fifth sits at (688, 588).
        EXPECT_EQ(centreOf(i), juce::Point<float>(600.0f + 22.0f * i, 500.0f + 22.0f * i)) << i;
    }

    // A field only a little taller than a circle: the squares stay inside it.
    FakeLoopFieldModel tight;
    for (int i = 0; i < 5; ++i)
        tight.addLoop(10.0);
    // 540 px leaves only 28 px of vertical room for a 512 px square. The steps are cut short, and
    // the fifth square ends flush with the bottom at y = 28.
    LoopManager small(tight);
    small.setBounds(0, 0, 800, 540);
    small.reconcileLoops();
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_TRUE(small.getLocalBounds().contains(small.getLoop(i)->getBounds())) << i;
        EXPECT_LE(small.getLoop(i)->getBottom(), 540);
    }
    EXPECT_EQ(small.getLoop(4)->getY(), 540 - 512);
}

TEST_F(LoopFieldFixture, CirclesFollowTheProcessorsLoopList)
{
    make(3);
    const auto second = field->getLoop(1)->getLoopHandle();
    // Selecting before removal checks that reconcileLoops drops the selection with the circle, so
    // the log ends true, false.
    field->setSelectedLoop(second);
    model.removeLoop(second);
    field->reconcileLoops();
    EXPECT_EQ(field->getNumLoops(), 2);
    EXPECT_EQ(field->findLoop(second), nullptr);
    EXPECT_FALSE(field->hasSelectedLoop());
    EXPECT_EQ(selectionChanges, (std::vector<bool>{true, false}));

    model.addLoop(4.0);
    field->reconcileLoops();
    EXPECT_EQ(field->getNumLoops(), 3);

    // A model that is not ready empties the field, although its handle list still holds three
    // loops.
    model.ready = false;
    field->reconcileLoops();
    EXPECT_EQ(field->getNumLoops(), 0);
}

TEST_F(LoopFieldFixture, ClickSelectsTheNearestCircle)
{
    make(3);
    MouseEvents mouse(*field);
    // The circles overlap and sit 22 px apart on each axis, so a click 3 px off circle 2's centre
    // is far nearer to it than to the others.
    mouse.click(centreOf(2) + juce::Point<float>(3.0f, 3.0f));
    EXPECT_EQ(field->getSelectedLoopHandle(), field->getLoop(2)->getLoopHandle());
    EXPECT_TRUE(field->getLoop(2)->isSelected());
    EXPECT_FALSE(field->getLoop(0)->isSelected());
    EXPECT_FALSE(field->getLoop(0)->isEmphasised());
    mouse.click(centreOf(0) - juce::Point<float>(3.0f, 3.0f));
    EXPECT_EQ(field->getSelectedLoopHandle(), field->getLoop(0)->getLoopHandle());
    EXPECT_EQ(selectionChanges, (std::vector<bool>{true, true}));
    // No click moved anything.
    EXPECT_TRUE(panVolumes.empty());
}

TEST_F(LoopFieldFixture, DraggingACircleReportsItsPanAndVolume)
{
    make(2);
    MouseEvents mouse(*field);
    // The second circle is not selected: the press selects it, then it drags.
    const auto start = centreOf(1) + juce::Point<float>(5.0f, 0.0f);
    mouse.down(start);
    // start is (627, 522), and moving by (-322, -522) puts the mouse at (305, 0). The centre ends
    // at (300, 0), so the 5 px grab offset is kept.
    mouse.drag(start + juce::Point<float>(-322.0f, -522.0f));
    mouse.up(start + juce::Point<float>(-322.0f, -522.0f));
    ASSERT_FALSE(panVolumes.empty());
    // Centre now at (300, 0): pan -0.5, the top of the field, +12 dB.
    EXPECT_EQ(centreOf(1), juce::Point<float>(300.0f, 0.0f));
    EXPECT_NEAR(panVolumes.back().first, -0.5, 1e-6);
    EXPECT_NEAR(panVolumes.back().second, 12.0, 1e-6);

    // Dragged past the bottom-right corner the centre stops at the edge.
    mouse.down(centreOf(1));
    // The centre is held to the field bounds, so the bottom-right corner gives pan +1 and the -160
    // dB floor.
    mouse.drag({5000.0f, 5000.0f});
    mouse.up({5000.0f, 5000.0f});
    EXPECT_EQ(centreOf(1), juce::Point<float>(1200.0f, 1000.0f));
    EXPECT_NEAR(panVolumes.back().first, 1.0, 1e-6);
    EXPECT_NEAR(panVolumes.back().second, -160.0, 1e-6);
}

TEST_F(LoopFieldFixture, APositionSyncIsIgnoredForTheCircleBeingDragged)
{
    make(1);
    MouseEvents mouse(*field);
    const auto handle = field->getLoop(0)->getLoopHandle();
    mouse.down(centreOf(0));
    // While the press is held, a sync for that handle leaves the circle in place. After release,
    // the same sync moves it to the top-left corner: pan -1, +12 dB.
    field->syncPositionFromPanVolume(handle, -1.0, 12.0);
    EXPECT_EQ(centreOf(0), juce::Point<float>(600.0f, 500.0f));
    mouse.up(centreOf(0));
    field->syncPositionFromPanVolume(handle, -1.0, 12.0);
    EXPECT_EQ(centreOf(0), juce::Point<float>(0.0f, 0.0f));
}

TEST_F(LoopFieldFixture, ARimClickJumpsOnlyOnTheSelectedCircle)
{
    make(2);
    MouseEvents mouse(*field);
    // Loop 1 sits on top of loop 0: its rim at three o'clock is clear of loop 0's.
    const auto rim = rimPoint(1, 0.25);
    // The first rim click only selects loop 1 and sends no cut. The second, now on the selected
    // circle, requests a cut at about 0.25.
    mouse.click(rim);
    EXPECT_TRUE(model.cuts.empty());
    EXPECT_EQ(field->getSelectedLoopHandle(), field->getLoop(1)->getLoopHandle());

    mouse.click(rimPoint(1, 0.25));
    ASSERT_EQ(model.cuts.size(), 1u);
    EXPECT_EQ(model.cuts[0].handle, field->getLoop(1)->getLoopHandle());
    EXPECT_NEAR(model.cuts[0].fraction, 0.25, 1e-4);

    // A jump the processor refuses starts a drag instead.
    model.refuseCuts = true;
    const auto before = centreOf(1);
    mouse.down(rimPoint(1, 0.6));
    mouse.drag(rimPoint(1, 0.6) + juce::Point<float>(40.0f, 0.0f));
    mouse.up(rimPoint(1, 0.6) + juce::Point<float>(40.0f, 0.0f));
    EXPECT_EQ(model.cuts.size(), 1u);
    // The refused rim press moved the circle by the 40 px drag, within 1 px.
    EXPECT_NEAR(centreOf(1).x, before.x + 40.0f, 1.0f);
}

TEST_F(LoopFieldFixture, BackgroundDragsNeedEightPixels)
{
    make(1);
    MouseEvents mouse(*field);
    const juce::Point<float> ground(40.0f, 100.0f);
    // A (5, 5) move is about 7.07 px, under the 8 px threshold, so neither the drag callback nor
    // the drag-end callback fires.
    mouse.down(ground);
    mouse.drag(ground + juce::Point<float>(5.0f, 5.0f));
    mouse.up(ground + juce::Point<float>(5.0f, 5.0f));
    EXPECT_TRUE(backgroundDrags.empty());
    EXPECT_EQ(backgroundDragEnds, 0);

    mouse.down(ground);
    // Exactly 8 px down starts the drag. The reported values are mouse y over the 1000 px height,
    // clamped to [0, 1]: 108 gives 0.108, 500 gives 0.5 and -30 gives 0.
    mouse.drag(ground + juce::Point<float>(0.0f, 8.0f));
    mouse.drag({40.0f, 500.0f});
    mouse.drag({40.0f, -30.0f});
    mouse.up({40.0f, -30.0f});
    EXPECT_EQ(backgroundDrags, (std::vector<double>{0.108, 0.5, 0.0}));
    EXPECT_EQ(backgroundDragEnds, 1);
    EXPECT_TRUE(panVolumes.empty());
}

TEST_F(LoopFieldFixture, ADoubleClickOnEmptyGroundClearsTheSelection)
{
    make(2);
    MouseEvents mouse(*field);
    mouse.click(centreOf(0) - juce::Point<float>(2.0f, 2.0f));
    ASSERT_TRUE(field->hasSelectedLoop());
    // A single click on empty ground keeps the selection; only the call with 2 clears it.
    mouse.click({30.0f, 30.0f}, 1);
    EXPECT_TRUE(field->hasSelectedLoop());
    mouse.click({30.0f, 30.0f}, 2);
    EXPECT_FALSE(field->hasSelectedLoop());
    EXPECT_EQ(selectionChanges, (std::vector<bool>{true, false}));
    // Without a selection every circle is emphasised.
    EXPECT_TRUE(field->getLoop(0)->isEmphasised());
    EXPECT_TRUE(field->getLoop(1)->isEmphasised());
}

TEST_F(LoopFieldFixture, AnInterceptedPressDoesNothingElse)
{
    make(1);
    // The intercept claims every press, so the field neither selects, drags nor reports, and the
    // circle stays at the field centre.
    field->setMouseDownInterceptCallback([](const juce::MouseEvent&) { return true; });
    MouseEvents mouse(*field);
    mouse.down(centreOf(0));
    mouse.drag(centreOf(0) + juce::Point<float>(50.0f, 0.0f));
    mouse.up(centreOf(0) + juce::Point<float>(50.0f, 0.0f));
    EXPECT_FALSE(field->hasSelectedLoop());
    EXPECT_TRUE(panVolumes.empty());
    EXPECT_EQ(centreOf(0), juce::Point<float>(600.0f, 500.0f));
}

TEST_F(LoopFieldFixture, LengthAndPhaseRampTowardsNewSnapshots)
{
    make(1);
    auto* loop = field->getLoop(0);
    const auto handle = loop->getLoopHandle();
    EXPECT_DOUBLE_EQ(loop->getDisplayedLength(), 10.0);

    // New snapshot values reach the circle only through reconcileLoops. The displayed phase then
    // needs 9 frames to reach its target.
    model.snapshotOf(handle).lengthSeconds = 20.0;
    model.snapshotOf(handle).phase = 0.95;
    field->reconcileLoops();
    for (int i = 0; i < 9; ++i)
        loop->advanceFrame();
    EXPECT_NEAR(loop->getDisplayedPhase(), 0.95, 1e-12);
    // Through the wrap the short way: 0.95 -> 0.05 moves forward by 0.1.
    model.snapshotOf(handle).phase = 0.05;
    field->reconcileLoops();
    loop->advanceFrame();
    // One frame covers a ninth of the 0.1 forward step, about 0.0111.
    EXPECT_NEAR(loop->getDisplayedPhase(), 0.95 + 0.1 / 9.0, 1e-9);
    for (int i = 0; i < 8; ++i)
        loop->advanceFrame();
    EXPECT_NEAR(loop->getDisplayedPhase(), 0.05, 1e-9);

    // 18 ticks so far: the length ramp takes 102.
    for (int i = 18; i < 101; ++i)
        loop->advanceFrame();
    // After 101 frames the length is still short of 20 s; frame 102 lands on it exactly.
    EXPECT_LT(loop->getDisplayedLength(), 20.0);
    loop->advanceFrame();
    EXPECT_EQ(loop->getDisplayedLength(), 20.0);

    // A failed read leaves the circle as it was.
    model.failSnapshots = true;
    model.snapshotOf(handle).lengthSeconds = 1.0;
    field->reconcileLoops();
    for (int i = 0; i < 120; ++i)
        loop->advanceFrame();
    // The failed read keeps the 1 s length away, and 120 more frames leave the displayed length at
    // 20.
    EXPECT_EQ(loop->getDisplayedLength(), 20.0);
}

TEST_F(LoopFieldFixture, TheMainHeadsPhaseAndRateWinOverTheSnapshots)
{
    make(1);
    auto* loop = field->getLoop(0);
    auto& snapshot = model.snapshotOf(loop->getLoopHandle());
    snapshot.phase = 0.2;
    snapshot.headCount = 2;
    // The heads carry 0.7 and 0.4 in their third field. The displayed phase must end at 0.4,
    // neither the snapshot's 0.2 nor the first entry's 0.7.
    snapshot.heads[0] = {1, 2, 0.7, 1.0, 1.0, 0, false};
    snapshot.heads[1] = {0, 2, 0.4, -1.0, 1.0, 0, false};
    field->reconcileLoops();
    for (int i = 0; i < 9; ++i)
        loop->advanceFrame();
    EXPECT_NEAR(loop->getDisplayedPhase(), 0.4, 1e-9);
}
