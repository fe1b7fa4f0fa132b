#pragma once

#include "engine/core/VoiceHandle.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

// One sounding head of a loop as its circle draws it.
struct LoopHeadVisual
{
    // 0 main head, 1 secondary head, 2 note head.
    std::uint8_t kind = 0;
    std::uint8_t state = 0;
    double phase = 0.0;
    double rate = 0.0;
    double level = 0.0;
    // Which of the circle's note-head trails follows it.
    std::uint8_t trailIndex = 0;
    bool dimmed = false;
};

// What a loop circle shows of its loop: a fixed-size value, so that reading
// sixteen of them sixty times a second allocates nothing.
struct LoopVisualSnapshot
{
    static constexpr int kMaxHeads = 130;

    bool playing = false;
    bool recording = false;
    bool recordPrimed = false;
    double positionSeconds = 0.0;
    double lengthSeconds = 0.0;
    double phase = 0.0;
    double rate = 1.0;
    std::array<LoopHeadVisual, kMaxHeads> heads{};
    int headCount = 0;
};

// The loop field's whole view of the processor. Reads come from what the
// audio thread publishes; changes are requests the processor carries to the
// audio thread itself, so nothing here may block a block being rendered.
class LoopFieldModel
{
public:
    virtual ~LoopFieldModel() = default;

    // False until the processor's engine is running.
    virtual bool isReady() const = 0;
    // The loops in loop-number order.
    virtual std::vector<tolv::VoiceHandle> getLoopHandles() const = 0;
    virtual bool readLoopSnapshot(tolv::VoiceHandle handle, LoopVisualSnapshot& out) const = 0;
    // The loop the host parameters and the footer act on.
    virtual std::optional<tolv::VoiceHandle> getActiveControlLoop() const = 0;

    // Jumps the playhead to a fraction of the loop window; false when refused.
    virtual bool requestCutToNormalizedPosition(tolv::VoiceHandle handle, double fraction) = 0;
    virtual void requestPanVolume(tolv::VoiceHandle handle, double pan, double volumeDb) = 0;
    virtual void requestActiveControlLoop(tolv::VoiceHandle handle) = 0;
};
