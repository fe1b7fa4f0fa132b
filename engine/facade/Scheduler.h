#pragma once

#include "engine/facade/EventRecord.h"
#include "engine/facade/ScheduledCommand.h"
#include "engine/core/SpscRing.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tolv
{

// Carries sample-timed commands into the audio thread and events out of it
// without locks. Each ring has one producer and one consumer: commands are
// produced by the control thread and consumed by the audio thread; events
// the other way round. The pending list and the overflow bookkeeping belong
// to the audio thread. Large (a few hundred kilobytes): embed it in an
// object that lives on the heap.
class Scheduler
{
public:
    static constexpr std::size_t kCommandCapacity = 1024;
    static constexpr std::size_t kEventCapacity = 2048;
    static constexpr std::size_t kPendingCapacity = 2048;

    struct InternalEvent
    {
        EventType type = EventType::LoopWrapped;
        VoiceId voiceId = kInvalidVoiceId;
        std::uint32_t frameOffset = 0;
        std::uint64_t timelineSample = 0;
        std::uint64_t sequence = 0;
    };

    // Runs one due command; frameOffset is its frame within the block.
    using CommandCallback = void (*)(const ScheduledCommand& command, std::uint32_t frameOffset, void* user);

    // Control thread.
    bool scheduleCommand(const ScheduledCommand& command);
    bool scheduleCutCommand(VoiceId voiceId, std::uint64_t sampleTime, double positionSeconds, double rate);

    // Audio thread, at the start of every block: ingests queued commands and
    // runs, in (sampleTime, sequence) order, every one due before
    // blockStart + frameCount. Late commands run at offset 0.
    std::uint32_t executeScheduledCommandsForBlock(std::uint64_t blockStart, std::uint32_t frameCount,
                                                   CommandCallback callback, void* user);

    // Audio thread.
    bool emitEvent(const EventRecord& record);

    // The event reader. Returns the oldest events in the ring (at most
    // capacity), sorted among themselves by time, type, voice and order.
    std::size_t popEvents(EventRecord* out, std::size_t capacity);

    // Under the engine caller's exclusion, with no block running: takes the
    // queued commands into the pending list, then drops every pending command
    // for which drop(command) is true.
    template <typename Predicate> void discardCommands(std::uint64_t blockStart, Predicate drop)
    {
        ingestQueuedCommands(blockStart);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < pendingCount; ++i)
            if (!drop(pendingCommands[i]))
                pendingCommands[kept++] = pendingCommands[i];
        pendingCount = kept;
    }

    std::uint64_t droppedCommandCount() const { return commandRing.droppedCount(); }
    std::uint64_t droppedEventCount() const { return eventRing.droppedCount(); }
    std::uint64_t droppedEventHighWater() const { return droppedEventHighWaterCount; }
    std::size_t pendingCommandCount() const { return pendingCount; }

private:
    void ingestQueuedCommands(std::uint64_t blockStart);

    SpscRing<ScheduledCommand, kCommandCapacity> commandRing;
    SpscRing<InternalEvent, kEventCapacity> eventRing;
    ScheduledCommand pendingCommands[kPendingCapacity]{};
    std::size_t pendingCount = 0;
    std::atomic<std::uint64_t> nextCommandSequence{0};
    std::atomic<std::uint64_t> nextEventSequence{0};
    std::uint64_t reportedDroppedCommands = 0;
    std::uint64_t droppedEventHighWaterCount = 0;
    // The reader's sort space, kept here rather than on the audio thread's stack.
    InternalEvent popScratch[kEventCapacity]{};
};

} // namespace tolv
