/*
 * Collects control intents written from any thread into a pending buffer under a spin lock, and
 * hands the whole buffer to a single taker by swapping it with a spare. Each loop write records
 * which settings words and LFO slots differ from the last write for that loop entry, so the
 * runtime can push only those. Clears and replace-all drop the earlier intents they cover. The
 * taker reads the taken buffer and returns it with finishTaken, which resets it for reuse.
 */
#include "ControlIntentQueue.h"

#include "plugin/loops/LoopParamsDiff.h"

#include <cstring>
#include <utility>

namespace tolv::control
{

bool PendingControlIntentBuffer::empty() const
{
    // A buffer whose flags are all off can still hold a loop set or a clear, so every slot is
    // checked.
    if (hasReplaceAll || hasActiveLoopIntent || hasGlobalIntent)
        return false;
    for (int i = 0; i < kMaxLoops; ++i)
        if (loopStates[i].used || clearedLoops[i].used)
            return false;
    return true;
}

void PendingControlIntentBuffer::reset()
{
    hasActiveLoopIntent = false;
    // Only the used flags and optional handles are dropped. The state records behind the
    // unique_ptrs stay allocated for the next writes.
    activeLoop.reset();
    hasGlobalIntent = false;
    hasReplaceAll = false;
    replaceAllActiveLoop.reset();
    for (int i = 0; i < kMaxLoops; ++i)
    {
        loopStates[i].used = false;
        clearedLoops[i].used = false;
        replaceAllLoopStates[i].used = false;
    }
}

ControlIntentQueue::ControlIntentQueue()
    : pending(std::make_unique<PendingControlIntentBuffer>()), spare(std::make_unique<PendingControlIntentBuffer>())
{
}

void ControlIntentQueue::setActiveControlLoop(std::optional<VoiceHandle> loop)
{
    ScopedSpinLock held(lock);
    pending->hasActiveLoopIntent = true;
    pending->activeLoop = loop;
}

void ControlIntentQueue::setRuntimeLoopControlState(VoiceHandle loop, const RuntimeLoopControlState& state)
{
    // A handle with no entry slot is ignored, so its write is lost.
    const int index = loopEntryIndex(loop);
    if (index < 0)
        return;
    // Worked out before taking the lock so that writers hold it as briefly as possible.
    const std::uint64_t lfoMask = enabledLoopLfoMask(state);
    ScopedSpinLock held(lock);
    auto& cleared = pending->clearedLoops[index];
    // A set after a clear of the same handle cancels that clear. A clear recorded for a different
    // generation in the slot stays.
    if (cleared.used && cleared.handle == loop)
        cleared.used = false;
    auto& entry = pending->loopStates[index];
    auto& written = lastWritten[index];
    const bool known = written.known && written.handle == loop;
    // With no known earlier write for this handle, every word counts as moved.
    const std::uint64_t moved = known ? differingParamWords(state, written.params) : kAllParamWords;
    // Bitwise: padding or a NaN's payload may call equal slots moved, never the reverse.
    const bool lfosMoved = !known || std::memcmp(written.lfos, state.lfos, sizeof(state.lfos)) != 0;
    written.known = true;
    written.handle = loop;
    written.params = state.params();
    std::memcpy(written.lfos, state.lfos, sizeof(state.lfos));
    // Intents not yet taken add up: the runtime holds the one before them.
    const bool addsUp = entry.used && entry.handle == loop;
    // Example: a write moving words A and then one moving B, both before a take, leave movedWords
    // = A|B. The runtime still holds the state from before the first write.
    entry.movedWords = addsUp ? entry.movedWords | moved : moved;
    entry.lfosMoved = addsUp ? entry.lfosMoved || lfosMoved : lfosMoved;
    entry.used = true;
    entry.handle = loop;
    *entry.state = state;
    entry.lfoMask = lfoMask;
}

void ControlIntentQueue::setRuntimeGlobalControlState(const RuntimeGlobalControlState& state)
{
    const std::uint32_t lfoMask = enabledGlobalLfoMask(state);
    ScopedSpinLock held(lock);
    pending->hasGlobalIntent = true;
    *pending->global = state;
    pending->globalLfoMask = lfoMask;
}

void ControlIntentQueue::enqueueClearRuntimeLoopControlState(VoiceHandle loop)
{
    const int index = loopEntryIndex(loop);
    if (index < 0)
        return;
    ScopedSpinLock held(lock);
    // The next set for this slot then reports every word and LFO as moved, since the runtime's
    // state for it is about to go.
    lastWritten[index].known = false;
    auto& buffer = *pending;
    if (buffer.hasReplaceAll)
    {
        auto& replaced = buffer.replaceAllLoopStates[index];
        // A replace-all still pending loses its entry for this loop, and loses its active loop if
        // that was this loop.
        if (replaced.used && replaced.handle == loop)
            replaced.used = false;
        if (buffer.replaceAllActiveLoop == loop)
            buffer.replaceAllActiveLoop.reset();
    }
    if (buffer.loopStates[index].used && buffer.loopStates[index].handle == loop)
        buffer.loopStates[index].used = false;
    auto& cleared = buffer.clearedLoops[index];
    // A clear of a newer loop in the slot covers an older one too.
    if (!cleared.used || cleared.handle.generation < loop.generation)
    {
        cleared.used = true;
        cleared.handle = loop;
    }
    if (buffer.hasActiveLoopIntent && buffer.activeLoop == loop)
        buffer.activeLoop.reset();
}

void ControlIntentQueue::enqueueReplaceAllControlState(std::optional<VoiceHandle> active,
                                                       const RuntimeGlobalControlState& global,
                                                       const std::vector<LoopControlStateEntry>& loops)
{
    ScopedSpinLock held(lock);
    // No earlier write is known once everything is replaced, so later sets report all words moved.
    for (auto& written : lastWritten)
        written.known = false;
    auto& buffer = *pending;
    // Drops every earlier intent: sets, clears, the global set and the active-loop request.
    buffer.reset();
    buffer.hasReplaceAll = true;
    buffer.replaceAllActiveLoop = active;
    buffer.replaceAllGlobal = global;
    buffer.replaceAllGlobalLfoMask = enabledGlobalLfoMask(global);
    for (const auto& loop : loops)
    {
        // Loops without an entry slot are skipped silently.
        const int index = loopEntryIndex(loop.handle);
        if (index < 0)
            continue;
        auto& entry = buffer.replaceAllLoopStates[index];
        entry.used = true;
        entry.handle = loop.handle;
        *entry.state = loop.state;
        entry.lfoMask = enabledLoopLfoMask(loop.state);
        // Marked as moved because the runtime's LFO slots bear no relation to this state.
        entry.lfosMoved = true;
    }
}

PendingControlIntentBuffer* ControlIntentQueue::take(bool onlyTry)
{
    if (onlyTry)
    {
        // With onlyTry, a writer holding the lock makes the take give up instead of waiting.
        if (!lock.tryLock())
            return nullptr;
    }
    else
        lock.lock();
    PendingControlIntentBuffer* taken = nullptr;
    // An empty buffer is not swapped, and null is returned, so the caller has nothing to give
    // back.
    if (!pending->empty())
    {
        // After the swap, writers fill the former spare while the taker reads the buffer they used
        // until now. The spare must already be reset by finishTaken.
        std::swap(pending, spare);
        taken = spare.get();
    }
    lock.unlock();
    return taken;
}

void ControlIntentQueue::finishTaken(PendingControlIntentBuffer* taken)
{
    // Resetting keeps the records allocated, so the next swap needs no allocation.
    if (taken != nullptr)
        taken->reset();
}

} // namespace tolv::control
