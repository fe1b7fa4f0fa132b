/*
 * Moves a session across an engine re-initialisation in a fixed order: capture, detach, restore,
 * and after a failed restore, reclaim. Capture keeps the records without samples, each loop's play
 * position in frames and the addresses of its buffers. Detach swaps the buffers out of the slots.
 * Restore lends them to new loops through replaceSession. Reclaim finds them again by address.
 */
#include "SessionCarryOver.h"

namespace tolv::state
{

SessionCarryOver::SessionCarryOver(Engine& engine, LoopCollection& loops, SessionStateChunk& session)
    : engine(engine), loops(loops), session(session)
{
}

bool SessionCarryOver::capture(std::string& error)
{
    const std::vector<LoopSlot>& slots = loops.slots();
    chunk = {};
    chunk.controlJson = session.buildControlStateJsonForChunk();
    chunk.gridPatternsJson = SessionStateChunk::kEmptyGridJson;
    chunk.gridAssignmentsJson = SessionStateChunk::kEmptyGridJson;
    chunk.loops.resize(slots.size());
    carried.assign(slots.size(), {});
    for (std::size_t i = 0; i < slots.size(); ++i)
    {
        if (!session.captureLoopWindowStateChunkV2(slots[i], chunk.loops[i], error))
            return false;
        const Result<double> position = engine.getSavedPosition(slots[i].handle);
        // The position is converted to frames at the old rate: 2 s at 44100 Hz is 88200 frames,
        // which later restores as 1.8375 s at 48000 Hz. A loop whose position cannot be read
        // restarts at frame 0.
        carried[i].positionFrames = position.status.ok() ? position.value * loops.sampleRate() : 0.0;
        carried[i].leftData = slots[i].bufferLeft.data();
        carried[i].rightData = slots[i].bufferRight.data();
    }
    // Lending a buffer back into the list must never need memory: a failed
    // growth would free the slot that holds it.
    loops.slots().reserve(control::kMaxLoops);
    return true;
}

void SessionCarryOver::detach()
{
    std::vector<LoopSlot>& slots = loops.slots();
    // Stops at the shorter list, since the loop list may have changed after capture.
    for (std::size_t i = 0; i < slots.size() && i < carried.size(); ++i)
    {
        // Swapping leaves the slot's vectors empty, so removing the loops frees none of the audio.
        carried[i].left.swap(slots[i].bufferLeft);
        carried[i].right.swap(slots[i].bufferRight);
    }
    loops.removeAllLoops();
}

bool SessionCarryOver::restore(std::string& error)
{
    const std::vector<SessionStateChunk::RestoredLoop> restored = session.replaceSession(
        chunk, [this](std::size_t index, const StateChunkLoopV2& record, VoiceHandle& handle, std::string& reason) {
            CarriedLoop& loop = carried[index];
            return session.restoreLoopStateChunkV2(record, loop.left, loop.right, handle, reason);
        });
    if (restored.size() != chunk.loops.size())
    {
        // The count of records that replaceSession dropped.
        error = std::to_string(chunk.loops.size() - restored.size()) + " loop(s) could not be restored";
        return false;
    }
    const double rate = loops.sampleRate();
    for (const SessionStateChunk::RestoredLoop& loop : restored)
        engine.cutToPositionSeconds(loop.handle, carried[loop.record].positionFrames / rate);
    return true;
}

void SessionCarryOver::reclaim()
{
    for (LoopSlot& slot : loops.slots())
        for (CarriedLoop& loop : carried)
            if (slot.bufferLeft.data() == loop.leftData && slot.bufferRight.data() == loop.rightData)
            {
                loop.left.swap(slot.bufferLeft);
                loop.right.swap(slot.bufferRight);
            }
    loops.removeAllLoops();
}

} // namespace tolv::state
