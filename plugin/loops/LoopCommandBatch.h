#pragma once

#include "plugin/control/ControlState.h"

#include "engine/core/Status.h"
#include "engine/voice/Voice.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace tolv
{

// A block of settings on its way to one loop: the single funnel to the engine.
struct LoopCommandBatch
{
    ImportLoopParams params;
    LoopWindowMode windowMode = LoopWindowMode::Leave;
    bool applyParameters = false;
    // The engine's current loop length when the caller read it this block;
    // spares reading it again. NaN: unknown.
    double currentLoopLengthSeconds = std::numeric_limits<double>::quiet_NaN();
};

// The status of every engine call of one batch; 0 for calls not made.
struct LoopCommandStatuses
{
    StatusCode update = StatusCode::Ok;
    StatusCode loopWindow = StatusCode::Ok;
    StatusCode rate = StatusCode::Ok;
    StatusCode fade = StatusCode::Ok;
    StatusCode postRoll = StatusCode::Ok;
    StatusCode send1 = StatusCode::Ok;
    StatusCode tapeBias = StatusCode::Ok;
    StatusCode tapePregain = StatusCode::Ok;
    StatusCode tapeBassFrequency = StatusCode::Ok;
    StatusCode tapeBassBoost = StatusCode::Ok;
    StatusCode tapeBassQ = StatusCode::Ok;
    StatusCode postLpfHz = StatusCode::Ok;
    StatusCode postLpfQ = StatusCode::Ok;
    StatusCode postHpfHz = StatusCode::Ok;
    StatusCode postHpfQ = StatusCode::Ok;

    bool allOk() const;
    // "update=0 loopWindow=0 rate=0 ..."
    std::string describe() const;
};

// Every code is one byte and Ok is 0: all is well when every byte is zero.
inline bool LoopCommandStatuses::allOk() const
{
    static_assert(sizeof(LoopCommandStatuses) == 15 && sizeof(StatusCode) == 1 && StatusCode::Ok == StatusCode{0});
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::memcpy(&head, this, 8);
    std::memcpy(&tail, reinterpret_cast<const unsigned char*>(this) + 7, 8);
    return (head | tail) == 0;
}

inline constexpr double kMinLoopLengthSeconds = 0.005;

// Inline: the funnel runs these for every loop every block.
// The length a batch sets: its own when finite and above 5 ms, else 5 ms.
inline double effectiveBatchLoopLength(double seconds)
{
    return std::isfinite(seconds) && seconds > kMinLoopLengthSeconds ? seconds : kMinLoopLengthSeconds;
}

// The crossfade (and post-roll) for a fade time on a loop of the given length.
inline double crossfadeForFade(double fadeTimeSeconds, double loopLengthSeconds)
{
    const double fade = std::isfinite(fadeTimeSeconds) ? std::clamp(fadeTimeSeconds, 0.0, 10.0) : 0.0;
    return std::min(std::max(0.25 * loopLengthSeconds, 0.0), fade);
}

// The engine volume of a stored volume: -inf for silence, else clamped to -160..12 dB.
inline double engineVolumeDb(double storedDb)
{
    if (!(storedDb > kLoopVolumeSilenceThresholdDb))
        return -std::numeric_limits<double>::infinity();
    return std::clamp(storedDb, kLoopVolumeSilentFloorDb, kLoopVolumeMaxDb);
}

// The note envelope, start and reset settings of a loop, with the start mode of its note mode.
Voice::NotePlaybackParams notePlaybackParamsOf(const ImportLoopParams& params);

} // namespace tolv
