/*
 * Turns the statuses of one batch's engine calls into a single log line, and copies a loop's note
 * envelope, start and reset settings into the engine's note playback parameters.
 */
#include "LoopCommandBatch.h"

#include "plugin/midi/MidiControllerMap.h"


namespace tolv
{

std::string LoopCommandStatuses::describe() const
{
    // The names follow the order of the fields in LoopCommandStatuses, so the text lists the calls
    // in declaration order.
    const std::pair<const char*, StatusCode> items[] = {
        {"update", update},         {"loopWindow", loopWindow},
        {"rate", rate},             {"fade", fade},
        {"postRoll", postRoll},     {"send1", send1},
        {"tapeBias", tapeBias},     {"tapePregain", tapePregain},
        {"tapeBassFrequency", tapeBassFrequency}, {"tapeBassBoost", tapeBassBoost},
        {"tapeBassQ", tapeBassQ},   {"postLpfHz", postLpfHz},
        {"postLpfQ", postLpfQ},     {"postHpfHz", postHpfHz},
        {"postHpfQ", postHpfQ}};
    std::string text;
    for (const auto& [name, code] : items)
    {
        if (!text.empty())
            text += ' ';
        text += name;
        text += '=';
        // StatusCode is a one-byte code, so it is printed as its number, e.g. "rate=3", never as a
        // character.
        text += std::to_string(static_cast<int>(code));
    }
    return text;
}

Voice::NotePlaybackParams notePlaybackParamsOf(const ImportLoopParams& params)
{
    Voice::NotePlaybackParams note;
    note.attackSeconds = params.noteAttackSeconds;
    note.decaySeconds = params.noteDecaySeconds;
    note.sustainLevel = params.noteSustainLevel;
    note.releaseSeconds = params.noteReleaseSeconds;
    note.startPercent = params.noteStartPercent;
    note.resetEverySeconds = params.resetEverySeconds;
    note.resetToPercent = params.resetToPercent;
    // The start mode is not stored in the settings; it is derived from the note mode.
    note.startMode = noteHeadStartModeForNoteMode(params.noteMode);
    return note;
}

} // namespace tolv
