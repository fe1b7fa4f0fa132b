#pragma once

#include "SessionStateChunk.h"
#include "StateChunk.h"

#include "plugin/loops/LoopCollection.h"

#include "engine/facade/Engine.h"

#include <string>
#include <vector>

namespace tolv::state
{

// Carries the whole session across a re-initialisation of the engine (another
// sample rate) through the state chunk's own capture and restore, so that
// nothing the chunk keeps can be forgotten. The audio stays in the loops' own
// buffers, bit for bit and at each loop's recorded rate: the buffers are lent
// from the old loops to the new ones and never freed on the way. Everything
// runs with processing suspended (or before it starts).
class SessionCarryOver
{
public:
    SessionCarryOver(Engine& engine, LoopCollection& loops, SessionStateChunk& session);

    // Reads the session; nothing changes. False (error set) when a loop cannot be captured.
    bool capture(std::string& error);
    // Takes every loop's buffers into the carry and removes the loops from the engine.
    void detach();
    // Rebuilds the captured session in the engine as it now runs, play
    // positions included. False when any loop cannot be restored: call reclaim
    // before trying again.
    bool restore(std::string& error);
    // Takes the buffers back from whatever loops hold them and removes those loops.
    void reclaim();

private:
    struct CarriedLoop
    {
        std::vector<double> left;
        std::vector<double> right;
        // Which buffers are this loop's, wherever they are lent.
        const double* leftData = nullptr;
        const double* rightData = nullptr;
        // Frames rather than seconds: seconds count at the engine's rate.
        double positionFrames = 0.0;
    };

    Engine& engine;
    LoopCollection& loops;
    SessionStateChunk& session;
    // The records without their samples.
    StateChunkV2 chunk;
    std::vector<CarriedLoop> carried;
};

} // namespace tolv::state
