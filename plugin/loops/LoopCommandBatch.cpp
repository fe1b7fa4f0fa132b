#include "LoopCommandBatch.h"

#include "plugin/midi/MidiControllerMap.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolv
{

bool LoopCommandStatuses::allOk() const
{
    for (StatusCode code : {update, loopWindow, rate, fade, postRoll, send1, tapeBias, tapePregain,
                            tapeBassFrequency, tapeBassBoost, tapeBassQ, postLpfHz, postLpfQ, postHpfHz, postHpfQ})
        if (code != StatusCode::Ok)
            return false;
    return true;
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

double effectiveBatchLoopLength(double seconds)
{
    return std::isfinite(seconds) && seconds > kMinLoopLengthSeconds ? seconds : kMinLoopLengthSeconds;
}

double crossfadeForFade(double fadeTimeSeconds, double loopLengthSeconds)
{
    const double fade = std::isfinite(fadeTimeSeconds) ? std::clamp(fadeTimeSeconds, 0.0, 10.0) : 0.0;
    return std::min(std::max(0.25 * loopLengthSeconds, 0.0), fade);
}

double engineVolumeDb(double storedDb)
{
    if (!(storedDb > kLoopVolumeSilenceThresholdDb))
        return -std::numeric_limits<double>::infinity();
    return std::clamp(storedDb, kLoopVolumeSilentFloorDb, kLoopVolumeMaxDb);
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
