#include "LoopCommandBatch.h"

#include "plugin/midi/MidiControllerMap.h"

#include <cstdint>
#include <cstring>

namespace tolv
{

bool LoopCommandStatuses::allOk() const
{
    // Every code is one byte and Ok is 0: the record is all zero bytes.
    static_assert(sizeof(LoopCommandStatuses) == 15 && sizeof(StatusCode) == 1 && StatusCode::Ok == StatusCode{0});
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::memcpy(&head, this, 8);
    std::memcpy(&tail, reinterpret_cast<const unsigned char*>(this) + 7, 8);
    return (head | tail) == 0;
}

std::string LoopCommandStatuses::describe() const
{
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
    note.startMode = noteHeadStartModeForNoteMode(params.noteMode);
    return note;
}

} // namespace tolv
