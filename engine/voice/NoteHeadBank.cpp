/*
 * Keeps one head per MIDI note plus a dense list of the sounding ones. activeNotes holds note
 * numbers in list order and listPosition maps each note back to its slot, so activation appends
 * and deactivation swaps the last entry into the hole. noteOn picks a start phase, noteOff starts
 * the release, and render mixes each listed head into the output from a local copy, then drops the
 * heads whose envelope finished. Sustained notes at a steady rate go through playSteadyRun, which
 * hands groups of frames to the steady reader and steps single frames near the seam. After render,
 * the anchor holds the phase of the head that played the most frames.
 */
#include "engine/voice/NoteHeadBank.h"

#include "engine/core/ParameterRanges.h"

#include <algorithm>
#include <cmath>

namespace tolv
{

NoteHeadBank::NoteHeadBank()
{
    // Every note starts out absent from the list, and each head's note field is fixed to its own
    // index.
    listPosition.fill(kNotInList);
    for (std::uint32_t n = 0; n < kNoteCount; ++n)
        heads[n].note = static_cast<std::uint8_t>(n);
}

void NoteHeadBank::setTiming(double sampleRate, double crossfadeSeconds)
{
    // A non-positive sample rate falls back to 48 kHz for the envelope. The crossfade is never
    // shorter than one frame; for example, 48000 Hz times 0.01 s gives 480 frames.
    frameSeconds = sampleRate > 0.0 ? 1.0 / sampleRate : 1.0 / 48000.0;
    const double fadeRate = sampleRate > 1.0 ? sampleRate : 48000.0;
    seamFadeFrames = std::max(1.0, fadeRate * crossfadeSeconds);
}

double NoteHeadBank::rateFactorForNote(std::uint8_t note)
{
    return std::exp2((static_cast<double>(note) - 60.0) / 12.0);
}

double NoteHeadBank::wrapToLoopRange(double phase, std::uint32_t loopStart, std::uint32_t loopEnd)
{
    if (loopEnd <= loopStart)
        return phase;
    // fmod keeps the sign of the dividend, so a phase below the start comes back negative and is
    // shifted up: start 100, end 200 and phase 90 give offset -10, then 90, so the result is 190.
    const double length = static_cast<double>(loopEnd - loopStart);
    double offset = std::fmod(phase - loopStart, length);
    if (offset < 0.0)
        offset += length;
    return loopStart + offset;
}

double NoteHeadBank::randomPercentUpTo(double percent, std::uint32_t& randomState)
{
    // Unsigned arithmetic wraps modulo 2^32. Dividing by 2^32 - 1 maps the state into [0, 1], so
    // percent 50 yields at most 0.5.
    randomState = randomState * 1664525u + 1013904223u;
    return static_cast<double>(randomState) / 4294967295.0 * percent / 100.0;
}

double NoteHeadBank::startPhaseForMode(const StartSource& source) const
{
    if (!source.atPlayhead)
        return source.transportRate < 0.0 ? source.loopEnd : source.loopStart;
    // A stored anchor takes priority over the transport position, so a new note starts at the
    // phase of the head that last sounded longest.
    const double from = anchorValid ? noteAnchorPhase : source.transportPhase;
    return wrapToLoopRange(from, source.loopStart, source.loopEnd);
}

void NoteHeadBank::activateNoteHead(std::uint8_t note, double phase)
{
    NoteHead& head = heads[note];
    head = NoteHead{};
    head.note = note;
    head.active = true;
    head.phase = phase;
    head.rateFactor = rateFactorForNote(note);
    // Appends the note and records its slot, so deactivate can find it without a search.
    listPosition[note] = static_cast<std::uint16_t>(activeCount);
    activeNotes[activeCount++] = note;
}

void NoteHeadBank::deactivate(std::uint8_t note)
{
    const std::uint16_t position = listPosition[note];
    if (position != kNotInList)
    {
        // Swap-remove: the last listed note fills the vacated slot. When the note is itself last,
        // the writes land on its own slot before it is marked absent.
        const std::uint8_t last = activeNotes[--activeCount];
        activeNotes[position] = last;
        listPosition[last] = position;
        listPosition[note] = kNotInList;
    }
    // The reset keeps the note number and phase, so head(note) still reports where the note
    // stopped.
    const double phase = heads[note].phase;
    heads[note] = NoteHead{};
    heads[note].note = note;
    heads[note].phase = phase;
}

void NoteHeadBank::noteOn(std::uint8_t note, const StartSource& source, std::uint32_t& randomState)
{
    if (note >= kNoteCount)
        return;
    if (!heads[note].active)
    {
        double phase = startPhaseForMode(source);
        // The random offset applies only to a non-empty loop. It is a fraction of the loop length,
        // added and then wrapped; for example, 25 percent of a 1000-frame loop adds up to 250
        // frames.
        if (source.startPercent > 0.0 && source.loopEnd > source.loopStart)
        {
            const double length = static_cast<double>(source.loopEnd - source.loopStart);
            phase = wrapToLoopRange(phase + randomPercentUpTo(source.startPercent, randomState) * length,
                                    source.loopStart, source.loopEnd);
        }
        activateNoteHead(note, phase);
    }
    // Runs for both new and already sounding notes; a sounding note keeps its phase and restarts
    // its attack from its current level.
    heads[note].beginAttack();
}

void NoteHeadBank::noteOff(std::uint8_t note)
{
    if (note >= kNoteCount)
        return;
    NoteHead& head = heads[note];
    // Idle and releasing heads are left as they are, so repeated note-offs do not restart the
    // release ramp.
    if (head.active && head.stage != NoteEnvelopeStage::Idle && head.stage != NoteEnvelopeStage::Release)
        head.beginRelease();
}

void NoteHeadBank::clearAll()
{
    // Removing from the end each time means deactivate never has to move another entry.
    while (activeCount > 0)
        deactivate(activeNotes[activeCount - 1]);
    anchorValid = false;
    noteAnchorPhase = 0.0;
}

void NoteHeadBank::moveIntoRegion(std::uint32_t loopStart, std::uint32_t loopEnd)
{
    for (std::uint32_t slot = 0; slot < activeCount; ++slot)
    {
        NoteHead& head = heads[activeNotes[slot]];
        head.phase = wrapToLoopRange(head.phase, loopStart, loopEnd);
        // The outgoing crossfade position is only read while fading, so it is wrapped only then.
        if (head.boundaryFading)
            head.boundaryPhase = wrapToLoopRange(head.boundaryPhase, loopStart, loopEnd);
    }
    if (anchorValid)
        noteAnchorPhase = wrapToLoopRange(noteAnchorPhase, loopStart, loopEnd);
}

void NoteHeadBank::playFrame(NoteHead& head, const LoopBufferState& buffer, double noteRate, double& left,
                             double& right) const
{
    // The read is scaled by the level before the phase moves, so each frame sounds at the position
    // the head held when the frame began.
    const StereoPair read = head.read(buffer.left, buffer.right, buffer.bufferFrames) * head.level;
    left += read[0];
    right += read[1];
    head.advanceNotePhase(noteRate, seamFadeFrames, buffer.loopStartFrame, buffer.loopEndFrame);
}

void NoteHeadBank::playSteadyRun(NoteHead& head, const LoopBufferState& buffer, double noteRate, double* left,
                                 double* right, std::uint32_t count) const
{
    const double loopStart = buffer.loopStartFrame;
    const double loopEnd = buffer.loopEndFrame;
    const bool forward = noteRate >= 0.0;
    for (std::uint32_t k = 0; k < count;)
    {
        // A crossfade in progress needs two reads per frame, so the run goes frame by frame until
        // the fade ends.
        if (head.boundaryFading)
        {
            playFrame(head, buffer, noteRate, left[k], right[k]);
            ++k;
            continue;
        }
        // Up to the seam: groups of frames in vector lanes where they fit;
        // between them, and for all of it without lanes, one read and one
        // step a frame, in locals that the output stores cannot touch. Four
        // single frames pass whatever stopped the groups short of the seam
        // (taps that wrap, the run's last frames) or reach the seam.
        double phase = head.phase;
        const double level = head.level;
        bool crossing = false;
        // Without group reads, the inner loop runs single frames to the end of the run; with them,
        // it runs at most four single frames before trying groups again.
        const std::uint32_t framesBetweenGroups = steadyReader.readsGroups() ? 4 : count;
        while (k < count && !crossing)
        {
            // The reader adds what it can starting at frame k and returns how many frames it
            // covered and the phase it reached.
            const SteadyNoteReader::Progress groups =
                steadyReader.addGroups(buffer, phase, noteRate, level, left + k, right + k, count - k);
            k += groups.frames;
            phase = groups.phase;
            for (const std::uint32_t stop = std::min(count, k + framesBetweenGroups); k < stop; ++k)
            {
                const StereoPair read =
                    SubHead::readHermiteStereoAt(phase, buffer.left, buffer.right, buffer.bufferFrames) *
                    level;
                left[k] += read[0];
                right[k] += read[1];
                const double next = phase + noteRate;
                // The crossing frame has already been read at the old phase. The loop stops before
                // storing next, so that advanceNotePhase below makes the jump and starts the
                // crossfade.
                crossing = forward ? next >= loopEnd : next < loopStart;
                if (crossing)
                    break;
                phase = next;
            }
        }
        head.phase = phase;
        if (crossing)
        {
            // This is the same step playFrame would take: phase + rate crosses, so the head jumps
            // to the other end and fades out from next. The ++k counts the frame already read.
            head.advanceNotePhase(noteRate, seamFadeFrames, loopStart, loopEnd);
            ++k;
        }
    }
}

void NoteHeadBank::render(const LoopBufferState& buffer, const double* rates, double* left, double* right,
                          std::uint32_t count)
{
    // With no sounding notes, a missing output or no buffer, nothing is rendered and no phase
    // moves.
    if (activeCount == 0 || left == nullptr || right == nullptr || !buffer.hasBuffer())
        return;
    const double loopStart = buffer.loopStartFrame;
    const double loopEnd = buffer.loopEndFrame;
    // Head by head rather than frame by frame: the sum is the same, and a
    // head's state stays in registers. The anchor ends as it would frame by
    // frame: at the head that sounded last, the later one in the list on a tie.
    std::uint32_t anchorFrames = 0;
    bool anyFinished = false;
    // A run counts as steady only when every frame's rate equals the first.
    const bool steadyRate = std::all_of(rates, rates + count, [rates](double r) { return r == rates[0]; });
    for (std::uint32_t slot = 0; slot < activeCount; ++slot)
    {
        NoteHead& stored = heads[activeNotes[slot]];
        // Works on a local copy that is written back once at the end, so the head's fields are not
        // reloaded after each output store.
        NoteHead head = stored;
        std::uint32_t k = 0;
        if (head.stage == NoteEnvelopeStage::Sustain)
        {
            // Nothing but a note-off ends a sustain, and none comes inside a
            // render: the level holds for the whole run.
            head.level = envelope.sustainLevel;
            // A silent sustain only advances its phase, frame by frame; a varying rate also takes
            // the frame-by-frame path.
            if (head.level > 0.0 && steadyRate)
            {
                playSteadyRun(head, buffer, composeNotePlaybackRate(head.rateFactor, rates[0]), left, right,
                              count);
                k = count;
            }
            for (; k < count; ++k)
            {
                const double noteRate = composeNotePlaybackRate(head.rateFactor, rates[k]);
                if (head.level > 0.0)
                    playFrame(head, buffer, noteRate, left[k], right[k]);
                else
                    head.advanceNotePhase(noteRate, seamFadeFrames, loopStart, loopEnd);
            }
        }
        else
        {
            for (; k < count; ++k)
            {
                // A finishing head stops at frame k and is marked inactive. It leaves the list
                // only after every head has been rendered, so the slot indices stay fixed during
                // this loop.
                if (!head.stepEnvelope(envelope, frameSeconds))
                {
                    head.active = false;
                    anyFinished = true;
                    break;
                }
                const double noteRate = composeNotePlaybackRate(head.rateFactor, rates[k]);
                if (head.level > 0.0)
                    playFrame(head, buffer, noteRate, left[k], right[k]);
                else
                    head.advanceNotePhase(noteRate, seamFadeFrames, loopStart, loopEnd);
            }
        }
        stored = head;
        // Using >= lets a later head with as many frames win the tie; a head that finished on its
        // first frame (k = 0) never sets the anchor.
        if (k > 0 && k >= anchorFrames)
        {
            anchorFrames = k;
            anchorValid = true;
            noteAnchorPhase = head.phase;
        }
    }
    if (!anyFinished)
        return;
    // deactivate moves the last note into the freed slot, so slot is not advanced then and the
    // moved note is checked next.
    for (std::uint32_t slot = 0; slot < activeCount;)
    {
        const std::uint8_t note = activeNotes[slot];
        if (heads[note].active)
            ++slot;
        else
            deactivate(note);
    }
}

} // namespace tolv
