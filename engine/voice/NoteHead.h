#pragma once

#include "engine/tape/SubHead.h"

#include <cstdint>

namespace tolv
{

enum class NoteEnvelopeStage : std::uint8_t
{
    Idle = 0,
    Attack = 1,
    Decay = 2,
    Sustain = 3,
    Release = 4,
};

// How a note's stage is drawn: idle Stopped, attack FadeIn, decay and sustain
// Playing, release FadeOut.
HeadState noteStageToHeadState(NoteEnvelopeStage stage);

// A linear ADSR; times in seconds, sustain a linear gain.
struct NoteEnvelopeTimes
{
    double attackSeconds = 0.0;
    double decaySeconds = 0.0;
    double sustainLevel = 1.0;
    double releaseSeconds = 0.0;
};

// One note playing the loop: a read position, its own seam crossfade and
// its envelope.
struct NoteHead
{
    bool active = false;
    std::uint8_t note = 0;
    double phase = 0.0;
    // 2^((note - 60) / 12).
    double rateFactor = 1.0;
    NoteEnvelopeStage stage = NoteEnvelopeStage::Idle;
    double level = 0.0;
    double stageStartLevel = 0.0;
    double stageElapsedSeconds = 0.0;
    bool boundaryFading = false;
    // Where the outgoing side of the seam crossfade reads.
    double boundaryPhase = 0.0;
    // 1 down to 0 over the crossfade.
    double boundaryFade = 0.0;
    double boundaryFadeIncrement = 0.0;

    // Each stage starts from the level the head has now.
    void beginAttack() { beginStage(NoteEnvelopeStage::Attack); }
    void beginDecay() { beginStage(NoteEnvelopeStage::Decay); }
    void beginSustain() { beginStage(NoteEnvelopeStage::Sustain); }
    void beginRelease() { beginStage(NoteEnvelopeStage::Release); }

    // One frame of the envelope, dt seconds long. False when the head has
    // finished in this frame: it then contributes nothing more.
    bool stepEnvelope(const NoteEnvelopeTimes& times, double dt);

    // One frame of travel at rate inside [loopStart, loopEnd). Crossing the
    // seam jumps to the other end and lets the old position fade out from
    // there over fadeFrames / |rate| frames.
    void advanceNotePhase(double rate, double fadeFrames, double loopStart, double loopEnd)
    {
        if (boundaryFading)
        {
            boundaryPhase += rate;
            boundaryFade -= boundaryFadeIncrement;
            if (boundaryFade <= 0.0)
            {
                boundaryFade = 0.0;
                boundaryFading = false;
            }
        }
        const double next = phase + rate;
        const bool forward = rate >= 0.0;
        if ((forward && next >= loopEnd) || (!forward && next < loopStart))
        {
            boundaryFading = true;
            boundaryPhase = next;
            boundaryFade = 1.0;
            boundaryFadeIncrement = boundaryFadeIncrementFor(rate, fadeFrames);
            phase = forward ? loopStart : loopEnd;
        }
        else
            phase = next;
    }

    // The Hermite read at phase, mixed with the outgoing read during a seam
    // crossfade (equal power, smoothstep shaped).
    StereoPair read(const double* left, const double* right, std::uint32_t frames) const
    {
        const StereoPair incoming = SubHead::readHermiteStereoAt(phase, left, right, frames);
        if (!boundaryFading)
            return incoming;
        const StereoPair outgoing = SubHead::readHermiteStereoAt(boundaryPhase, left, right, frames);
        const double f = boundaryFade < 0.0 ? 0.0 : (boundaryFade > 1.0 ? 1.0 : boundaryFade);
        return outgoing * equalPowerGain(f) + incoming * equalPowerGain(1.0 - f);
    }

    // max(|rate|, 1e-6) / fadeFrames: the transport heads' rule.
    static double boundaryFadeIncrementFor(double rate, double fadeFrames)
    {
        const double speed = rate < 0.0 ? -rate : rate;
        return (speed > 1e-6 ? speed : 1e-6) / fadeFrames;
    }

    // sin(pi/2 * x^2 (3 - 2x)) for x in [0, 1].
    static double equalPowerGain(double x);

private:
    void beginStage(NoteEnvelopeStage next)
    {
        stage = next;
        stageStartLevel = level;
        stageElapsedSeconds = 0.0;
    }
};

} // namespace tolv
