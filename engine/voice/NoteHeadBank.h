#pragma once

#include "engine/core/LoopBufferState.h"
#include "engine/core/ParameterRanges.h"
#include "engine/voice/NoteHead.h"
#include "engine/voice/SteadyNoteReader.h"

#include <array>
#include <cstdint>

namespace tolv
{

// The note heads of one loop, one per MIDI note, all held inline so that
// nothing allocates after construction; and the list of those sounding, in
// the order they are rendered and reported. Reads only: the heads never
// write the buffer. Audio thread only.
class NoteHeadBank
{
public:
    static constexpr std::uint32_t kNoteCount = 128;
    static constexpr std::uint16_t kNotInList = 0xFFFF;

    // Where a new note starts reading.
    struct StartSource
    {
        // Else at the loop start (the loop end when the transport runs backwards).
        bool atPlayhead = false;
        // Random start offset range, percent of the loop length.
        double startPercent = 0.0;
        double transportPhase = 0.0;
        double transportRate = 1.0;
        std::uint32_t loopStart = 0;
        std::uint32_t loopEnd = 0;
    };

    NoteHeadBank();

    // The envelope's frame length and the seam crossfade length; a sample
    // rate of 1 or less counts as 48 kHz for the crossfade.
    void setTiming(double sampleRate, double crossfadeSeconds);
    void setEnvelope(const NoteEnvelopeTimes& times) { envelope = times; }
    // How many frames of a held note are read at once; the widest the CPU
    // runs by default. Every width gives the same output.
    void setLaneWidth(LaneWidth width) { steadyReader.setLaneWidth(width); }
    LaneWidth laneWidth() const { return steadyReader.laneWidth(); }

    // note < kNoteCount. An idle note starts at the position the source
    // gives (advancing the random state when it draws an offset); a sounding
    // one keeps its position. Either way its attack restarts from its level.
    void noteOn(std::uint8_t note, const StartSource& source, std::uint32_t& randomState);
    // note < kNoteCount. Releases a note that sounds and is not releasing.
    void noteOff(std::uint8_t note);
    // Silences every note at once and forgets the anchor.
    void clearAll();
    // Brings every position into a new loop region by the modulo rule.
    void moveIntoRegion(std::uint32_t loopStart, std::uint32_t loopEnd);

    // Adds count frames of every sounding note to left and right, each
    // frame k at the note's factor times rates[k].
    void render(const LoopBufferState& buffer, const double* rates, double* left, double* right,
                std::uint32_t count);

    bool isEmpty() const { return activeCount == 0; }
    std::uint32_t soundingCount() const { return activeCount; }
    // slot < soundingCount(), in list order.
    const NoteHead& soundingHead(std::uint32_t slot) const { return heads[activeNotes[slot]]; }
    const NoteHead& head(std::uint8_t note) const { return heads[note]; }
    bool hasAnchor() const { return anchorValid; }
    double anchorPhase() const { return noteAnchorPhase; }

    // 2^((note - 60) / 12).
    static double rateFactorForNote(std::uint8_t note);
    // A note's rate: its factor times the loop's rate of the frame, clamped
    // like every playback rate.
    static double composeNotePlaybackRate(double rateFactor, double rate)
    {
        return clampPlaybackRate(rateFactor * rate);
    }
    // start + ((phase - start) mod length); the phase itself for an empty region.
    static double wrapToLoopRange(double phase, std::uint32_t loopStart, std::uint32_t loopEnd);
    // Advances the 32-bit LCG and returns its new value over 2^32 - 1, times
    // percent / 100.
    static double randomPercentUpTo(double percent, std::uint32_t& randomState);
    double noteBoundaryFadeIncrementForRate(double rate) const
    {
        return NoteHead::boundaryFadeIncrementFor(rate, seamFadeFrames);
    }

private:
    double startPhaseForMode(const StartSource& source) const;
    void activateNoteHead(std::uint8_t note, double phase);
    void deactivate(std::uint8_t note);
    // Reads the head into left and right at its level, then advances it.
    void playFrame(NoteHead& head, const LoopBufferState& buffer, double noteRate, double& left,
                   double& right) const;
    // playFrame over count frames at one rate and a level that holds.
    void playSteadyRun(NoteHead& head, const LoopBufferState& buffer, double noteRate, double* left,
                       double* right, std::uint32_t count) const;

    std::array<NoteHead, kNoteCount> heads;
    std::array<std::uint8_t, kNoteCount> activeNotes{};
    std::array<std::uint16_t, kNoteCount> listPosition{};
    std::uint32_t activeCount = 0;
    bool anchorValid = false;
    double noteAnchorPhase = 0.0;

    NoteEnvelopeTimes envelope;
    SteadyNoteReader steadyReader;
    double frameSeconds = 1.0 / 48000.0;
    double seamFadeFrames = 1.0;
};

} // namespace tolv
