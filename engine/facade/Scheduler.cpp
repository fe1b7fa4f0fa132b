/*
 * Moves sample-timed commands from the control thread to the audio thread, and events back,
 * through two rings. Each scheduled command gets a sequence number before the push. Once per
 * block, the audio thread drains the command ring into the fixed pending array and sorts it by
 * sample time, then sequence. It hands each command due in the block to the callback and compacts
 * the rest in place. The reader pops a batch of events, sorts it and copies it out without the
 * sequence.
 */
#include "engine/facade/Scheduler.h"

#include <algorithm>

namespace tolv
{

bool Scheduler::scheduleCommand(const ScheduledCommand& command)
{
    // The sequence is taken even when the ring turns out to be full.
    ScheduledCommand queued = command;
    // Relaxed ordering is enough here: the counter only has to give distinct, increasing numbers,
    // which break ties between commands for the same sample.
    queued.sequence = nextCommandSequence.fetch_add(1, std::memory_order_relaxed);
    return commandRing.tryPush(queued);
}

bool Scheduler::scheduleCutCommand(VoiceId voiceId, std::uint64_t sampleTime, double positionSeconds,
                                   double rate)
{
    ScheduledCommand command;
    command.type = ScheduledCommandType::CutToPositionAndRate;
    command.voiceId = voiceId;
    command.sampleTime = sampleTime;
    command.positionSeconds = positionSeconds;
    command.rate = rate;
    return scheduleCommand(command);
}

void Scheduler::ingestQueuedCommands(std::uint64_t blockStart)
{
    // At most one ring's worth per block: a producer that keeps pushing must
    // not keep the audio thread here.
    ScheduledCommand command;
    for (std::size_t taken = 0; taken < kCommandCapacity && commandRing.tryPop(command); ++taken)
    {
        // Once the pending array holds kPendingCapacity commands, each further popped command is
        // lost and reported by its own QueueOverflow event carrying its voice and sample time.
        if (pendingCount < kPendingCapacity)
        {
            pendingCommands[pendingCount++] = command;
            continue;
        }
        EventRecord overflow;
        overflow.type = EventType::QueueOverflow;
        overflow.voiceId = command.voiceId;
        overflow.frameOffset = 0;
        overflow.timelineSample = command.sampleTime;
        emitEvent(overflow);
    }

    // One event announces every ring drop since the last block.
    const std::uint64_t dropped = commandRing.droppedCount();
    // droppedCount is compared with the count already reported, so a block in which it rose, say
    // from 3 to 5, emits one event, and later blocks stay silent until it rises again.
    if (dropped > reportedDroppedCommands)
    {
        EventRecord overflow;
        overflow.type = EventType::QueueOverflow;
        overflow.voiceId = kInvalidVoiceId;
        overflow.frameOffset = 0;
        overflow.timelineSample = blockStart;
        emitEvent(overflow);
        reportedDroppedCommands = dropped;
    }
    droppedEventHighWaterCount = std::max(droppedEventHighWaterCount, eventRing.droppedCount());
}

std::uint32_t Scheduler::executeScheduledCommandsForBlock(std::uint64_t blockStart, std::uint32_t frameCount,
                                                          CommandCallback callback, void* user)
{
    ingestQueuedCommands(blockStart);
    // Without a callback the commands are ingested, but none runs or leaves the pending list.
    if (callback == nullptr)
        return 0;

    std::sort(pendingCommands, pendingCommands + pendingCount,
              [](const ScheduledCommand& a, const ScheduledCommand& b)
              {
                  if (a.sampleTime != b.sampleTime)
                      return a.sampleTime < b.sampleTime;
                  return a.sequence < b.sequence;
              });

    const std::uint64_t blockEnd = blockStart + frameCount;
    std::uint32_t executed = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < pendingCount; ++i)
    {
        const ScheduledCommand& command = pendingCommands[i];
        // With blockStart 1000 and frameCount 256, blockEnd is 1256: a command at 1256 waits, one
        // at 1100 runs at offset 100 and a late one at 900 runs at offset 0. Kept entries move
        // forward in their sorted order, and kept never passes i.
        if (command.sampleTime >= blockEnd)
        {
            pendingCommands[kept++] = command;
            continue;
        }
        const std::uint64_t offset = command.sampleTime > blockStart ? command.sampleTime - blockStart : 0;
        // The offset is below frameCount here, so the narrowing cast loses nothing.
        callback(command, static_cast<std::uint32_t>(offset), user);
        ++executed;
    }
    pendingCount = kept;
    return executed;
}

bool Scheduler::emitEvent(const EventRecord& record)
{
    InternalEvent event;
    event.type = record.type;
    event.voiceId = record.voiceId;
    event.frameOffset = record.frameOffset;
    event.timelineSample = record.timelineSample;
    event.sequence = nextEventSequence.fetch_add(1, std::memory_order_relaxed);
    return eventRing.tryPush(event);
}

std::size_t Scheduler::popEvents(EventRecord* out, std::size_t capacity)
{
    if (out == nullptr || capacity == 0)
        return 0;
    const std::size_t limit = std::min(capacity, kEventCapacity);
    std::size_t count = 0;
    // The batch is limited by both the caller's capacity and the scratch size; events left in the
    // ring take no part in this sort.
    while (count < limit && eventRing.tryPop(popScratch[count]))
        ++count;

    std::sort(popScratch, popScratch + count,
              [](const InternalEvent& a, const InternalEvent& b)
              {
                  if (a.timelineSample != b.timelineSample)
                      return a.timelineSample < b.timelineSample;
                  if (a.type != b.type)
                      return a.type < b.type;
                  if (a.voiceId != b.voiceId)
                      return a.voiceId < b.voiceId;
                  return a.sequence < b.sequence;
              });
    for (std::size_t i = 0; i < count; ++i)
    {
        out[i].type = popScratch[i].type;
        out[i].voiceId = popScratch[i].voiceId;
        out[i].frameOffset = popScratch[i].frameOffset;
        out[i].timelineSample = popScratch[i].timelineSample;
    }
    return count;
}

} // namespace tolv
