/*
 * Tests Scheduler's two directions. scheduleCommand pushes into a fixed-size ring.
 * executeScheduledCommandsForBlock moves ring entries into a pending list and calls the callback
 * for each command due by the block's end, passing its frame offset; emitEvent and popEvents
 * return records through an event ring. Overflow at the ring or at the pending list is counted and
 * announced with QueueOverflow events. The last test runs producer, audio and reader threads
 * concurrently and checks that every accepted command runs once, at its frame, in order.
 */
#include "engine/facade/Scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace
{

using namespace tolv;

struct Executed
{
    ScheduledCommand command;
    std::uint32_t offset;
};

void record(const ScheduledCommand& command, std::uint32_t offset, void* user)
{
    // The user pointer must point to a std::vector<Executed>, which collects each command with the
    // offset it ran at.
    static_cast<std::vector<Executed>*>(user)->push_back({command, offset});
}

// Only the time and voice vary between commands; the tests use the voice as a tag when checking
// order.
ScheduledCommand commandAt(std::uint64_t sampleTime, VoiceId voice = 0)
{
    ScheduledCommand command;
    command.type = ScheduledCommandType::SetPlaybackEnabled;
    command.voiceId = voice;
    command.sampleTime = sampleTime;
    command.value = 1.0;
    return command;
}

class SchedulerTest : public ::testing::Test
{
protected:
    std::vector<EventRecord> drainEvents()
    {
        // Sized to the ring's capacity so that one pop can take everything queued, then shrunk to
        // the number popped.
        std::vector<EventRecord> events(Scheduler::kEventCapacity);
        events.resize(scheduler->popEvents(events.data(), events.size()));
        return events;
    }

    std::unique_ptr<Scheduler> scheduler = std::make_unique<Scheduler>();
    std::vector<Executed> executed;
};

TEST_F(SchedulerTest, CommandsRunAtTheirExactFrameAcrossBlocks)
{
    // Block size 64: samples 10, 63, 64, 200 fall into blocks 0, 0, 1, 3.
    for (std::uint64_t t : {200u, 64u, 10u, 63u})
        ASSERT_TRUE(scheduler->scheduleCommand(commandAt(t)));
    struct Expect
    {
        std::uint64_t block;
        std::uint64_t sample;
        std::uint32_t offset;
    };
    // Offset is sample minus block start; for 200 in block 3 that is 200 - 192 = 8.
    const Expect expected[] = {{0, 10, 10}, {0, 63, 63}, {1, 64, 0}, {3, 200, 8}};
    std::size_t next = 0;
    for (std::uint64_t block = 0; block < 5; ++block)
    {
        executed.clear();
        scheduler->executeScheduledCommandsForBlock(block * 64, 64, record, &executed);
        for (const Executed& e : executed)
        {
            ASSERT_LT(next, std::size(expected));
            EXPECT_EQ(block, expected[next].block);
            EXPECT_EQ(e.command.sampleTime, expected[next].sample);
            EXPECT_EQ(e.offset, expected[next].offset);
            ++next;
        }
    }
    EXPECT_EQ(next, std::size(expected));
    EXPECT_EQ(scheduler->pendingCommandCount(), 0u);
}

TEST_F(SchedulerTest, TiesRunInEnqueueOrderAndEarlierTimesFirst)
{
    ScheduledCommand a = commandAt(100, 1);
    ScheduledCommand b = commandAt(100, 2);
    ScheduledCommand c = commandAt(90, 3);
    ScheduledCommand d = commandAt(100, 0);
    for (const ScheduledCommand& command : {a, b, c, d})
        ASSERT_TRUE(scheduler->scheduleCommand(command));
    // In block 64..128, the command at 90 runs first at offset 26, and the three at 100 run in the
    // order they were scheduled.
    EXPECT_EQ(scheduler->executeScheduledCommandsForBlock(64, 64, record, &executed), 4u);
    ASSERT_EQ(executed.size(), 4u);
    EXPECT_EQ(executed[0].command.voiceId, 3u);
    EXPECT_EQ(executed[1].command.voiceId, 1u);
    EXPECT_EQ(executed[2].command.voiceId, 2u);
    EXPECT_EQ(executed[3].command.voiceId, 0u);
    EXPECT_EQ(executed[0].offset, 26u);
    // Sequence numbers grow with enqueue order, which breaks ties between equal times.
    EXPECT_LT(executed[1].command.sequence, executed[2].command.sequence);
}

TEST_F(SchedulerTest, LateCommandRunsAtOffsetZeroAndOnePastTheBlockWaits)
{
    ASSERT_TRUE(scheduler->scheduleCommand(commandAt(5)));
    // 1128 equals start plus frames, one past the block's last sample, so this command waits.
    ASSERT_TRUE(scheduler->scheduleCommand(commandAt(1000 + 128)));
    EXPECT_EQ(scheduler->executeScheduledCommandsForBlock(1000, 128, record, &executed), 1u);
    ASSERT_EQ(executed.size(), 1u);
    // Sample 5 is already past, so it runs late at offset 0.
    EXPECT_EQ(executed[0].command.sampleTime, 5u);
    EXPECT_EQ(executed[0].offset, 0u);
    EXPECT_EQ(scheduler->pendingCommandCount(), 1u);

    executed.clear();
    EXPECT_EQ(scheduler->executeScheduledCommandsForBlock(1128, 128, record, &executed), 1u);
    ASSERT_EQ(executed.size(), 1u);
    EXPECT_EQ(executed[0].offset, 0u);
}

TEST_F(SchedulerTest, WithoutCallbackCommandsAreIngestedButNothingRuns)
{
    ASSERT_TRUE(scheduler->scheduleCommand(commandAt(0)));
    // The command moves into the pending list but does not run and is not dropped.
    EXPECT_EQ(scheduler->executeScheduledCommandsForBlock(0, 64, nullptr, nullptr), 0u);
    EXPECT_EQ(scheduler->pendingCommandCount(), 1u);
    EXPECT_EQ(scheduler->executeScheduledCommandsForBlock(64, 64, record, &executed), 1u);
}

TEST_F(SchedulerTest, FullCommandRingRefusesAndOneEventAnnouncesTheDrops)
{
    for (std::size_t i = 0; i < Scheduler::kCommandCapacity; ++i)
        ASSERT_TRUE(scheduler->scheduleCommand(commandAt(1'000'000)));
    // Each refusal on a full ring adds one to the drop count.
    EXPECT_FALSE(scheduler->scheduleCommand(commandAt(1'000'000)));
    EXPECT_EQ(scheduler->droppedCommandCount(), 1u);
    EXPECT_FALSE(scheduler->scheduleCommand(commandAt(1'000'000)));
    EXPECT_EQ(scheduler->droppedCommandCount(), 2u);

    scheduler->executeScheduledCommandsForBlock(4800, 256, record, &executed);
    std::vector<EventRecord> events = drainEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EventType::QueueOverflow);
    EXPECT_EQ(events[0].voiceId, kInvalidVoiceId);
    EXPECT_EQ(events[0].frameOffset, 0u);
    // A single event announces both drops, stamped with the block start and no voice.
    EXPECT_EQ(events[0].timelineSample, 4800u);

    // Already announced: the next block says nothing more.
    scheduler->executeScheduledCommandsForBlock(5056, 256, record, &executed);
    EXPECT_TRUE(drainEvents().empty());
}

TEST_F(SchedulerTest, PendingListOverflowDropsTheCommandWithItsOwnEvent)
{
    // Fill the pending list with 2048 future commands in two ring loads, then
    // one more: the 2049th is dropped.
    for (int round = 0; round < 2; ++round)
    {
        for (std::size_t i = 0; i < Scheduler::kCommandCapacity; ++i)
            ASSERT_TRUE(scheduler->scheduleCommand(commandAt(1'000'000)));
        scheduler->executeScheduledCommandsForBlock(0, 64, record, &executed);
    }
    EXPECT_EQ(scheduler->pendingCommandCount(), Scheduler::kPendingCapacity);
    // The ring is empty, so the command is accepted here; it is dropped later, when the block
    // moves it into the full pending list.
    ASSERT_TRUE(scheduler->scheduleCommand(commandAt(777'777, 9)));
    scheduler->executeScheduledCommandsForBlock(64, 64, record, &executed);
    EXPECT_TRUE(executed.empty());
    // That drop does not count in droppedCommandCount, which counts only ring refusals.
    EXPECT_EQ(scheduler->droppedCommandCount(), 0u);

    std::vector<EventRecord> events = drainEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EventType::QueueOverflow);
    EXPECT_EQ(events[0].voiceId, 9u);
    // Unlike ring overflow, this event carries the dropped command's own voice and sample time.
    EXPECT_EQ(events[0].timelineSample, 777'777u);
}

TEST_F(SchedulerTest, ScheduleCutCommandFillsTheCutFields)
{
    // The arguments are voice, sample time, position in seconds and rate; sample 10 falls in the
    // first block.
    ASSERT_TRUE(scheduler->scheduleCutCommand(4, 10, 1.5, -2.0));
    scheduler->executeScheduledCommandsForBlock(0, 64, record, &executed);
    ASSERT_EQ(executed.size(), 1u);
    const ScheduledCommand& c = executed[0].command;
    EXPECT_EQ(c.type, ScheduledCommandType::CutToPositionAndRate);
    EXPECT_EQ(c.voiceId, 4u);
    EXPECT_EQ(c.positionSeconds, 1.5);
    EXPECT_EQ(c.rate, -2.0);
    // Fields a cut does not use stay zero, while rate defaults to 1.0.
    EXPECT_EQ(c.value, 0.0);
    EXPECT_EQ(c.startSeconds, 0.0);
    EXPECT_EQ(c.endSeconds, 0.0);
    EXPECT_EQ(ScheduledCommand{}.rate, 1.0);
}

EventRecord eventAt(EventType type, VoiceId voice, std::uint64_t time)
{
    EventRecord event;
    event.type = type;
    event.voiceId = voice;
    event.timelineSample = time;
    return event;
}

TEST_F(SchedulerTest, PopEventsSortsOnlyWithinTheBatch)
{
    ASSERT_TRUE(scheduler->emitEvent(eventAt(EventType::RecordFinished, 2, 50)));
    ASSERT_TRUE(scheduler->emitEvent(eventAt(EventType::LoopWrapped, 7, 50)));
    ASSERT_TRUE(scheduler->emitEvent(eventAt(EventType::LoopWrapped, 3, 50)));
    ASSERT_TRUE(scheduler->emitEvent(eventAt(EventType::TransportChanged, 1, 10)));

    EventRecord one;
    // Popping one record takes the earliest emitted, not the earliest in time, because sorting
    // happens only among the records in a batch.
    ASSERT_EQ(scheduler->popEvents(&one, 1), 1u);
    EXPECT_EQ(one.type, EventType::RecordFinished);

    EventRecord rest[8];
    ASSERT_EQ(scheduler->popEvents(rest, 8), 3u);
    // Within the batch the order is by time: 10 first, then the two at 50, with voice 3 before
    // voice 7 although voice 7 was emitted first.
    EXPECT_EQ(rest[0].type, EventType::TransportChanged);
    EXPECT_EQ(rest[1].voiceId, 3u);
    EXPECT_EQ(rest[2].voiceId, 7u);

    // A null buffer or a count of zero pops nothing and leaves the record queued.
    EXPECT_EQ(scheduler->popEvents(nullptr, 8), 0u);
    ASSERT_TRUE(scheduler->emitEvent(eventAt(EventType::LoopWrapped, 0, 0)));
    EXPECT_EQ(scheduler->popEvents(rest, 0), 0u);
    EXPECT_EQ(scheduler->popEvents(rest, 8), 1u);
}

TEST_F(SchedulerTest, FullEventRingCountsDropsAndHighWater)
{
    for (std::size_t i = 0; i < Scheduler::kEventCapacity; ++i)
        ASSERT_TRUE(scheduler->emitEvent(eventAt(EventType::LoopWrapped, 0, i)));
    EXPECT_FALSE(scheduler->emitEvent(eventAt(EventType::LoopWrapped, 0, 0)));
    EXPECT_EQ(scheduler->droppedEventCount(), 1u);
    scheduler->executeScheduledCommandsForBlock(0, 64, nullptr, nullptr);
    // The high-water value is updated when a block runs, not at emitEvent.
    EXPECT_EQ(scheduler->droppedEventHighWater(), 1u);
    // The refused record did not displace any queued one.
    EXPECT_EQ(drainEvents().size(), Scheduler::kEventCapacity);
}

// A control thread schedules commands just ahead of the audio thread's
// timeline while the audio thread runs blocks and reports every command as
// an event to a third thread. Everything that fit into a ring arrives once,
// at its exact frame, in timeline order.
TEST(SchedulerThreads, ProducerAgainstConsumerLosesNothingThatFits)
{
    constexpr std::uint32_t kBlock = 64;
    constexpr std::uint64_t kBlocks = 200000;
    auto scheduler = std::make_unique<Scheduler>();
    std::atomic<std::uint64_t> nextBlockStart{0};
    std::atomic<bool> audioDone{false};
    std::atomic<bool> producerDone{false};
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> executedSoFar{0};
    // Only the producer thread writes this, and it is read after join.
    std::uint64_t refused = 0;

    std::thread producer(
        [&]
        {
            std::mt19937 random(11);
            // Commands are placed up to two blocks ahead; those whose time has already passed run
            // late at offset 0.
            std::uniform_int_distribution<std::uint64_t> ahead(0, 2 * kBlock - 1);
            while (nextBlockStart.load(std::memory_order_acquire) < (kBlocks - 4) * kBlock)
            {
                // What fits: no more outstanding than the pending list holds
                // beside one ring's worth arriving.
                if (accepted.load() - executedSoFar.load() >=
                    Scheduler::kPendingCapacity - Scheduler::kCommandCapacity)
                {
                    std::this_thread::yield();
                    continue;
                }
                const ScheduledCommand command = commandAt(nextBlockStart.load() + ahead(random));
                if (scheduler->scheduleCommand(command))
                    accepted.fetch_add(1, std::memory_order_release);
                else
                {
                    ++refused;
                    std::this_thread::yield();
                }
            }
            producerDone.store(true, std::memory_order_release);
        });

    std::vector<EventRecord> received;
    received.reserve(1 << 22);
    std::thread reader(
        [&]
        {
            std::vector<EventRecord> batch(Scheduler::kEventCapacity);
            for (;;)
            {
                // The flag is read before popping, so an empty pop after seeing it proves every
                // event emitted before the flag was set has been received.
                const bool finished = audioDone.load(std::memory_order_acquire);
                const std::size_t n = scheduler->popEvents(batch.data(), batch.size());
                received.insert(received.end(), batch.begin(), batch.begin() + n);
                if (finished && n == 0)
                    return;
                if (n == 0)
                    std::this_thread::yield();
            }
        });

    struct AudioState
    {
        Scheduler* scheduler;
        std::uint64_t blockStart;
        std::uint64_t lastSample;
        std::uint64_t executed;
        std::uint64_t late;
        std::uint64_t misplaced;
        std::uint64_t eventRetries;
    } audio{scheduler.get(), 0, 0, 0, 0, 0, 0};

    auto run = [](const ScheduledCommand& command, std::uint32_t offset, void* user)
    {
        auto& state = *static_cast<AudioState*>(user);
        const std::uint64_t at = state.blockStart + offset;
        // Late commands run at offset 0, so they are exempt from the exact-frame check but still
        // count in the ordering check below.
        if (command.sampleTime < state.blockStart)
            ++state.late;
        else if (at != command.sampleTime)
            ++state.misplaced;
        if (at < state.lastSample)
            ++state.misplaced;
        state.lastSample = at;
        ++state.executed;
        EventRecord event;
        event.type = EventType::TransportChanged;
        event.voiceId = command.voiceId;
        event.frameOffset = offset;
        event.timelineSample = at;
        // Only the test waits for room; the engine would drop the event.
        while (!state.scheduler->emitEvent(event))
        {
            ++state.eventRetries;
            std::this_thread::yield();
        }
    };

    for (std::uint64_t block = 0; block < kBlocks; ++block)
    {
        // Paced like a real callback: at least two commands per block on
        // average, however the threads are scheduled.
        while (accepted.load(std::memory_order_acquire) < 2 * block && !producerDone.load())
            std::this_thread::yield();
        audio.blockStart = block * kBlock;
        scheduler->executeScheduledCommandsForBlock(audio.blockStart, kBlock, run, &audio);
        // Publishing the executed count lets the producer's outstanding limit advance.
        executedSoFar.store(audio.executed, std::memory_order_release);
        nextBlockStart.store(audio.blockStart + kBlock, std::memory_order_release);
    }
    producer.join();
    // Drain what the producer left queued.
    for (std::uint64_t block = kBlocks; block < kBlocks + 4; ++block)
    {
        audio.blockStart = block * kBlock;
        scheduler->executeScheduledCommandsForBlock(audio.blockStart, kBlock, run, &audio);
    }
    audioDone.store(true, std::memory_order_release);
    reader.join();

    EXPECT_GE(accepted.load(), kBlocks - 4);
    EXPECT_EQ(audio.executed, accepted);
    EXPECT_EQ(audio.misplaced, 0u);
    // The producer's limit keeps the pending list from overflowing, so every drop is a ring
    // refusal the producer itself counted.
    EXPECT_EQ(scheduler->droppedCommandCount(), refused);
    EXPECT_EQ(scheduler->pendingCommandCount(), 0u);

    // Every command's event arrived; overflow announcements may themselves
    // have met a full event ring, so they are not counted.
    std::uint64_t commandEvents = 0;
    std::uint64_t lastTime = 0;
    for (const EventRecord& event : received)
    {
        if (event.type == EventType::QueueOverflow)
        {
            EXPECT_EQ(event.voiceId, kInvalidVoiceId);
            continue;
        }
        ++commandEvents;
        EXPECT_GE(event.timelineSample, lastTime);
        lastTime = event.timelineSample;
    }
    EXPECT_EQ(commandEvents, accepted);
    // Each retry is a failed emitEvent, and each failure counts as a dropped event, so the drop
    // count is at least the retry count.
    EXPECT_GE(scheduler->droppedEventCount(), audio.eventRetries);
}

} // namespace
