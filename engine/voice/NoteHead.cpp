/*
 * Maps envelope stages to head states, shapes the seam crossfade gain, and steps a head's linear
 * ADSR one frame at a time. Each stage ramps from the level it began at, held in stageStartLevel,
 * towards its target, and moves on to the next stage once its elapsed time reaches its length.
 */
#include "engine/voice/NoteHead.h"

#include <cmath>

namespace tolv
{

HeadState noteStageToHeadState(NoteEnvelopeStage stage)
{
    switch (stage)
    {
    case NoteEnvelopeStage::Attack:
        return HeadState::FadeIn;
    case NoteEnvelopeStage::Decay:
    case NoteEnvelopeStage::Sustain:
        return HeadState::Playing;
    case NoteEnvelopeStage::Release:
        return HeadState::FadeOut;
    case NoteEnvelopeStage::Idle:
        break;
    }
    return HeadState::Stopped;
}

double NoteHead::equalPowerGain(double x)
{
    // Smoothstep followed by a quarter sine: x = 0 gives 0, x = 1 gives 1, and x = 0.5 gives
    // sin(pi/4). Because smoothstep(x) + smoothstep(1 - x) = 1, the gains at x and 1 - x have
    // squares that sum to 1.
    return std::sin(1.5707963267948966 * (x * x * (3.0 - 2.0 * x)));
}

namespace
{
// The stage's elapsed time after this frame over its length, in [0, 1].
double stageProgress(double& elapsedSeconds, double dt, double lengthSeconds)
{
    elapsedSeconds += dt;
    const double x = elapsedSeconds / lengthSeconds;
    return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x);
}
} // namespace

bool NoteHead::stepEnvelope(const NoteEnvelopeTimes& times, double dt)
{
    switch (stage)
    {
    case NoteEnvelopeStage::Attack:
    {
        // Written as a negation so that a zero, negative or NaN length jumps straight to full
        // level and on into decay.
        if (!(times.attackSeconds > 0.0))
        {
            level = 1.0;
            beginDecay();
            return true;
        }
        const double x = stageProgress(stageElapsedSeconds, dt, times.attackSeconds);
        level = stageStartLevel + (1.0 - stageStartLevel) * x;
        if (x >= 1.0)
            beginDecay();
        return true;
    }
    case NoteEnvelopeStage::Decay:
    {
        if (!(times.decaySeconds > 0.0))
        {
            level = times.sustainLevel;
            beginSustain();
            return true;
        }
        const double x = stageProgress(stageElapsedSeconds, dt, times.decaySeconds);
        level = stageStartLevel + (times.sustainLevel - stageStartLevel) * x;
        if (x >= 1.0)
            beginSustain();
        return true;
    }
    case NoteEnvelopeStage::Sustain:
        level = times.sustainLevel;
        return true;
    case NoteEnvelopeStage::Release:
    {
        // A release length that is not positive ends the note at once; otherwise the level falls
        // linearly from where release began and reaches 0 when progress hits 1.
        if (times.releaseSeconds > 0.0)
        {
            const double x = stageProgress(stageElapsedSeconds, dt, times.releaseSeconds);
            level = stageStartLevel * (1.0 - x);
            if (x < 1.0)
                return true;
        }
        level = 0.0;
        return false;
    }
    case NoteEnvelopeStage::Idle:
        break;
    }
    return false;
}

} // namespace tolv
