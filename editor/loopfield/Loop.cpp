/*
 * Animates one loop circle from the model's snapshots: setSnapshot sets targets, and each 120 Hz
 * tick advances the wobble clock, eases displayed length and phase toward them and moves the
 * particle trails. Trails are fed in the parent's coordinates and drawn back into local ones.
 * Painting layers the outline, the other heads, the main notch and the trails.
 */
#include "Loop.h"

#include <cmath>

using namespace tolv_editor_detail;

namespace
{
// One tick in seconds, used for the wobble clock and as the trails' time step.
constexpr float kFrameSeconds = 1.0f / static_cast<float>(Loop::kFrameRateHz);
constexpr std::uint8_t kMainHead = 0;
constexpr std::uint8_t kSecondaryHead = 1;
constexpr std::uint8_t kNoteHead = 2;
// kHeadFadingOut is matched against LoopHeadVisual::state, not kind.
constexpr std::uint8_t kHeadFadingOut = 3;

constexpr std::array<juce::uint32, 10> kSmilePastelColours{0xffffcfd2, 0xfff1c0e8, 0xffcfbaf0, 0xffa3c4f3,
                                                           0xff90dbf4, 0xff8eecf5, 0xffffd6a5, 0xfffdffb6,
                                                           0xffcaffbf, 0xfffffffc};

// Level is clamped to 0.1..1 so a quiet note head stays visible; dimmed heads get 60% of that, so
// a dimmed level of 0.05 draws at 0.06.
float noteHeadAlpha(const LoopHeadVisual& head)
{
    const float alpha = juce::jlimit(0.1f, 1.0f, static_cast<float>(head.level));
    return head.dimmed ? alpha * 0.6f : alpha;
}

float directionOf(double rate)
{
    return rate >= 0.0 ? 1.0f : -1.0f;
}

void fillDot(juce::Graphics& g, juce::Point<float> centre, float diameter)
{
    g.fillEllipse(juce::Rectangle<float>(diameter, diameter).withCentre(centre));
}
} // namespace

// The step is measured from the current value, so retargeting mid-ramp carries on from where it
// is; ticks must be positive.
void Loop::Ramp::start(double to, int ticks)
{
    target = to;
    ticksLeft = ticks;
    step = (to - value) / ticks;
}

void Loop::Ramp::advance()
{
    if (ticksLeft <= 0)
        return;
    // The last step lands exactly on the target.
    value = --ticksLeft == 0 ? target : value + step;
}

Loop::Loop(LoopFieldModel& modelToUse, tolv::VoiceHandle loopHandle)
    : model(modelToUse),
      handle(loopHandle),
      seedFraction(loopSeedFraction(loopHandle)),
      noteTrails(std::make_unique<std::array<LoopNotchTrailEffect, kNoteTrailCount>>())
{
    setWantsKeyboardFocus(true);
    setMouseClickGrabsKeyboardFocus(true);
    setOpaque(false);
    // The timer starts at once, so frames and trails advance even before the first snapshot.
    startTimerHz(kFrameRateHz);
}

Loop::~Loop()
{
    stopTimer();
}

void Loop::setRandomSource(juce::Random& source)
{
    mainTrail.setRandomSource(source);
    secondaryTrail.setRandomSource(source);
    for (auto& trail : *noteTrails)
        trail.setRandomSource(source);
}

void Loop::setSnapshot(const Snapshot& newSnapshot)
{
    snapshot.playing = newSnapshot.playing;
    snapshot.recording = newSnapshot.recording;
    snapshot.recordPrimed = newSnapshot.recordPrimed;
    snapshot.positionSeconds = newSnapshot.positionSeconds;
    // Heads are copied only up to the clamped count; every reader stops at headCount, so stale
    // entries beyond it are never read.
    snapshot.headCount = juce::jlimit(0, Snapshot::kMaxHeads, newSnapshot.headCount);
    std::copy_n(newSnapshot.heads.begin(), snapshot.headCount, snapshot.heads.begin());
    snapshot.lengthSeconds = newSnapshot.lengthSeconds;

    applyLength(newSnapshot.lengthSeconds);

    rate = newSnapshot.rate;
    double phase = juce::jlimit(0.0, 1.0, newSnapshot.phase);
    // The first main head's phase and rate take precedence; the snapshot's own are only a
    // fallback.
    if (const auto* main = firstMainHead())
    {
        phase = juce::jlimit(0.0, 1.0, main->phase);
        rate = main->rate;
    }
    applyPhase(phase);
}

void Loop::applyLength(double lengthSeconds)
{
    // Zero, negative or NaN lengths are ignored and the circle keeps its size.
    if (!(lengthSeconds > 0.0))
        return;
    // The first valid length shows at once; later changes ease over 102 ticks, about 0.85 s.
    if (!hasLength)
    {
        hasLength = true;
        length = {lengthSeconds, lengthSeconds, 0.0, 0};
        displayedLength = lengthSeconds;
        return;
    }
    // Comparing with the target keeps a repeated snapshot from restarting a ramp already under
    // way.
    if (lengthSeconds != length.target)
        length.start(lengthSeconds, kLengthRampTicks);
}

void Loop::applyPhase(double phase)
{
    if (!hasPhase)
    {
        hasPhase = true;
        unwrappedPhase = {phase, phase, 0.0, 0};
        // An incoming phase of exactly 1 is shown as 0, the same point on the circle.
        displayedPhase = phase >= 1.0 ? 0.0 : phase;
        return;
    }
    // Later phases ease over 9 ticks, 75 ms, to the nearest unwrapped equivalent, so a wrap across
    // the top keeps moving forward.
    const double target = nearestUnwrappedPhase(unwrappedPhase.value, phase);
    if (target != unwrappedPhase.target)
        unwrappedPhase.start(target, kPhaseRampTicks);
}

void Loop::setSelected(bool shouldBeSelected)
{
    if (selected == shouldBeSelected)
        return;
    selected = shouldBeSelected;
    repaint();
}

void Loop::setSelectionVisualEmphasis(bool shouldBeEmphasised)
{
    if (emphasised == shouldBeEmphasised)
        return;
    emphasised = shouldBeEmphasised;
    repaint();
}

void Loop::setThemeMode(tolv::ui::ThemeMode mode)
{
    if (themeMode == mode)
        return;
    themeMode = mode;
    repaint();
}

float Loop::visualRadius() const
{
    return visualRadiusForBounds(static_cast<float>(getWidth()), static_cast<float>(getHeight()), displayedLength);
}

bool Loop::hitTestPoint(juce::Point<float> point) const
{
    return circleContainsPoint(centreInParent(), visualRadius(), point);
}

bool Loop::isPerimeterHit(juce::Point<float> point) const
{
    return isPerimeterPoint(centreInParent(), visualRadius(), point, seedFraction, clock);
}

bool Loop::cutToPointOnPerimeter(juce::Point<float> point)
{
    // Only a selected loop takes a cut, and only for a point near the rim as it wobbles at this
    // clock.
    if (!selected || !isPerimeterHit(point))
        return false;
    // perimeterFraction measures clockwise from the top, the same way phase is drawn.
    if (!model.requestCutToNormalizedPosition(handle, perimeterFraction(centreInParent(), point)))
        return false;
    repaint();
    return true;
}

Loop::NotchState Loop::computeNotchStateForPhase(double phase) const
{
    return notchStateForPhase(getLocalBounds().toFloat().getCentre(), visualRadius(), phase, seedFraction, clock);
}

Loop::NotchState Loop::computeNotchState() const
{
    return computeNotchStateForPhase(displayedPhase);
}

const LoopHeadVisual* Loop::firstMainHead() const
{
    for (int i = 0; i < snapshot.headCount; ++i)
        if (snapshot.heads[static_cast<std::size_t>(i)].kind == kMainHead)
            return &snapshot.heads[static_cast<std::size_t>(i)];
    return nullptr;
}

void Loop::timerCallback()
{
    advanceFrame();
    repaint();
}

void Loop::advanceFrame()
{
    // Ramps advance before the trails, so the main trail follows the phase painted this frame; the
    // fractional part brings the unwrapped phase back into 0..1.
    clock += kFrameSeconds;
    length.advance();
    displayedLength = length.value;
    unwrappedPhase.advance();
    displayedPhase = unwrappedPhase.value - std::floor(unwrappedPhase.value);
    updateTrails(kFrameSeconds);
}

juce::Point<float> Loop::contourPointInParent(double phase) const
{
    const auto notch = computeNotchStateForPhase(phase);
    // The local notch point plus the component's position gives parent coordinates, which is what
    // the trails are fed.
    return getPosition().toFloat() + juce::Point<float>(notch.x, notch.y);
}

void Loop::updateTrails(float dt)
{
    std::array<bool, kNoteTrailCount> active{};
    bool secondarySeen = false;
    for (int i = 0; i < snapshot.headCount; ++i)
    {
        const auto& head = snapshot.heads[static_cast<std::size_t>(i)];
        // Heads with a trailIndex of 128 or more get no trail.
        if (head.kind == kNoteHead && head.trailIndex < kNoteTrailCount)
        {
            active[head.trailIndex] = true;
            (*noteTrails)[head.trailIndex].update(contourPointInParent(head.phase), dt);
        }
        else if (head.kind == kSecondaryHead && !secondarySeen)
        {
            // Only the first secondary head in the snapshot drives the secondary trail.
            secondarySeen = true;
            secondaryTrail.update(contourPointInParent(head.phase), dt);
        }
    }
    // A note trail whose head was there last frame but not now is reset, so a reused index does
    // not emit along a segment from the old position.
    for (int i = 0; i < kNoteTrailCount; ++i)
        if (!active[static_cast<std::size_t>(i)] && noteTrailActive[static_cast<std::size_t>(i)])
            (*noteTrails)[static_cast<std::size_t>(i)].reset();
    noteTrailActive = active;
    // The secondary trail resets once its head is gone, unless it is already idle.
    if (!secondarySeen && !secondaryTrail.isIdle())
        secondaryTrail.reset();
    // The main trail always follows displayedPhase, even when no main head is present.
    mainTrail.update(contourPointInParent(displayedPhase), dt);
}

juce::Colour Loop::outlineColour() const
{
    const auto palette = tolv::ui::paletteFor(themeMode);
    return selected || emphasised ? palette.foreground : palette.muted;
}

void Loop::paint(juce::Graphics& g)
{
    const auto centre = getLocalBounds().toFloat().getCentre();
    const float radius = visualRadius();
    const bool highlighted = selected || emphasised;
    auto colour = outlineColour();
    const auto outline = buildLoopPath(centre, radius, {}, seedFraction, clock);

    // In Smile mode the pastel fill goes under the outline, which turns black, at 62% alpha unless
    // highlighted.
    if (themeMode == tolv::ui::ThemeMode::Smile)
    {
        paintSmileFill(g, centre, radius, outline);
        colour = highlighted ? juce::Colours::black : juce::Colours::black.withAlpha(0.62f);
    }
    g.setColour(colour);
    g.strokePath(outline, juce::PathStrokeType(highlighted ? 3.5f : 3.0f));
    paintHeads(g, centre, radius, colour);
    paintMainNotch(g, centre, radius, colour);
    paintTrails(g, colour);
}

void Loop::paintSmileFill(juce::Graphics& g, juce::Point<float> centre, float radius, const juce::Path& outline)
{
    const bool highlighted = selected || emphasised;
    // The same loop id always picks the same pastel.
    const auto pastel = juce::Colour(kSmilePastelColours[handle.id % kSmilePastelColours.size()]);
    const float o = seedFraction * 17.0f;
    // Each noise1D value lies in -1..1, so the blob's centre drifts at most 8.5% of the radius per
    // axis; the seed keeps loops drifting out of step.
    const juce::Point<float> drift(noise1D(o + 0.24f * clock), noise1D(23.0f + 1.37f * o + 0.19f * clock));
    const auto blob = buildLoopPath(centre + drift * (0.085f * radius), radius, {1.03f, 0.41f * o, 0.88f, 4.0f},
                                    seedFraction, clock);
    g.setColour(pastel.withAlpha(0.95f));
    g.fillPath(blob);
    g.setColour(pastel.withAlpha(highlighted ? 0.32f : 0.22f));
    // The outline's area is tinted faintly over the blob, more strongly when highlighted.
    g.fillPath(outline);
}

void Loop::paintHeads(juce::Graphics& g, juce::Point<float> centre, float radius, juce::Colour colour)
{
    for (int i = 0; i < snapshot.headCount; ++i)
    {
        const auto& head = snapshot.heads[static_cast<std::size_t>(i)];
        // Heads other than secondary and note ones, main heads included, are skipped here;
        // paintMainNotch draws the main notch at the eased phase.
        if (head.kind != kSecondaryHead && head.kind != kNoteHead)
            continue;
        const auto notch = notchStateForPhase(centre, radius, head.phase, seedFraction, clock);
        if (head.kind == kSecondaryHead)
        {
            g.setColour(colour.withAlpha(0.45f));
            fillDot(g, {notch.x, notch.y}, 4.4f);
        }
        else
        {
            g.setColour(colour.withMultipliedAlpha(noteHeadAlpha(head)));
            g.fillPath(notchTriangle(notch, directionOf(head.rate)));
        }
    }
}

void Loop::paintMainNotch(juce::Graphics& g, juce::Point<float> centre, float radius, juce::Colour colour)
{
    const auto notch = notchStateForPhase(centre, radius, displayedPhase, seedFraction, clock);
    const juce::Point<float> point(notch.x, notch.y);
    // Recording shows a filled 12 px dot and record-primed a ring filled with the background;
    // either replaces the triangle.
    if (snapshot.recording)
    {
        g.setColour(colour);
        fillDot(g, point, 12.0f);
        return;
    }
    if (snapshot.recordPrimed)
    {
        const auto dot = juce::Rectangle<float>(12.0f, 12.0f).withCentre(point);
        g.setColour(tolv::ui::paletteFor(themeMode).background);
        g.fillEllipse(dot);
        g.setColour(colour);
        g.drawEllipse(dot, 2.0f);
        return;
    }
    // A fading-out main head adds a faint 19 px halo under the usual triangle.
    if (const auto* main = firstMainHead(); main != nullptr && main->state == kHeadFadingOut)
    {
        g.setColour(colour.withMultipliedAlpha(0.32f));
        fillDot(g, point, 19.116f);
    }
    g.setColour(colour);
    g.fillPath(notchTriangle(notch, directionOf(rate)));
}

void Loop::paintTrails(juce::Graphics& g, juce::Colour colour) const
{
    // Subtracting this component's position turns the trails' parent coordinates back into local
    // ones.
    const auto origin = getPosition().toFloat();
    // Each trail's alpha matches its head's mark; the main trail draws last, on top.
    secondaryTrail.render(g, colour.withMultipliedAlpha(0.45f), origin);
    for (int i = 0; i < snapshot.headCount; ++i)
    {
        const auto& head = snapshot.heads[static_cast<std::size_t>(i)];
        if (head.kind == kNoteHead && head.trailIndex < kNoteTrailCount)
            (*noteTrails)[head.trailIndex].render(g, colour.withMultipliedAlpha(noteHeadAlpha(head)), origin);
    }
    mainTrail.render(g, colour, origin);
}
