// A save copies loop buffers while the audio thread writes them and copies
// again what the write journal marks. A write that escapes the journal would
// leave stale audio in the saved chunk, so every path that writes a buffer
// must mark it.
#include "EngineTestSupport.h"

#include <random>

namespace tolv::testing
{
namespace
{

struct JournalRig
{
    EngineRig rig;
    VoiceHandle loop;
    BufferWriteJournal journal;

    JournalRig()
    {
        loop = rig.createLoop(0.25, 0.5, 2.0);
        EXPECT_TRUE(rig.engine.setMainInputGain(loop, 1.0, 1.0).ok());
        // Old material, so that keeping part of it changes frames too.
        for (std::size_t i = 0; i < rig.bufferLeft(0).size(); ++i)
            rig.bufferLeft(0)[i] = rig.bufferRight(0)[i] = std::sin(0.01 * static_cast<double>(i));
        journal.reset(static_cast<std::uint32_t>(rig.bufferLeft(0).size()));
        EXPECT_TRUE(rig.engine.setLoopWriteJournal(loop, &journal).ok());
    }

    // Renders one block of noise input and checks that every changed frame lies in a
    // marked page; true when any frame changed.
    bool renderAndCheck(std::mt19937& random, const std::string& step)
    {
        const std::vector<double> left = rig.bufferLeft(0);
        const std::vector<double> right = rig.bufferRight(0);
        std::uniform_real_distribution<double> noise(-0.5, 0.5);
        rig.run(256, [&](std::uint64_t, int) { return noise(random); });
        std::vector<bool> markedPages(journal.pageCount(), false);
        journal.takeMarkedPages([&](std::uint32_t page) { markedPages[page] = true; });
        bool anyChanged = false;
        for (std::size_t f = 0; f < left.size(); ++f)
        {
            const bool changed = left[f] != rig.bufferLeft(0)[f] || right[f] != rig.bufferRight(0)[f];
            anyChanged = anyChanged || changed;
            if (changed && !markedPages[f / BufferWriteJournal::kPageFrames])
            {
                ADD_FAILURE() << "frame " << f << " changed unmarked after " << step;
                break;
            }
        }
        return anyChanged;
    }
};

TEST(EngineWriteJournal, EveryWriteOfRecordingOverdubVarispeedAndPostRollIsMarked)
{
    for (const unsigned seed : {1u, 2u, 3u})
    {
        SCOPED_TRACE(seed);
        JournalRig f;
        std::mt19937 random(seed);
        Engine& engine = f.rig.engine;
        engine.commandLoop(f.loop, Engine::LoopCommand::Play);
        engine.commandLoop(f.loop, Engine::LoopCommand::Record);
        engine.setPostRollDurationSeconds(f.loop, 0.05);
        const double rates[] = {1.0, -1.0, 0.5, 2.0, -3.0, 4.0, 0.73};
        bool wrote = false;
        for (int step = 0; step < 240; ++step)
        {
            switch (random() % 8)
            {
            case 0:
                engine.commandLoop(f.loop, Engine::LoopCommand::Record);
                break;
            case 1:
                engine.commandLoop(f.loop, Engine::LoopCommand::StopRecording);
                break;
            case 2:
                engine.setPlaybackRate(f.loop, rates[random() % std::size(rates)]);
                break;
            case 3:
                engine.setBufferKeepGain(f.loop, (random() % 2) == 0 ? 0.0 : 0.7);
                break;
            case 4:
                engine.setLoopBoundaries(f.loop, 0.1 + 0.01 * (random() % 20), 0.9 + 0.02 * (random() % 20));
                break;
            default:
                break;
            }
            wrote = f.renderAndCheck(random, "step " + std::to_string(step)) || wrote;
            if (::testing::Test::HasFailure())
                return;
        }
        EXPECT_TRUE(wrote) << "the scenario never wrote the buffer";
    }
}

TEST(EngineWriteJournal, AReadOnlyLoopMarksNothingAndClearingMarksAll)
{
    JournalRig f;
    f.rig.engine.commandLoop(f.loop, Engine::LoopCommand::Play);
    f.rig.run(4096);
    EXPECT_EQ(f.journal.markedPageCount(), 0u);

    ASSERT_TRUE(f.rig.engine.clearLoopAudio(f.loop).ok());
    EXPECT_EQ(f.journal.markedPageCount(), f.journal.pageCount());
}

TEST(EngineWriteJournal, ARemovedJournalIsNoLongerMarked)
{
    JournalRig f;
    ASSERT_TRUE(f.rig.engine.setLoopWriteJournal(f.loop, nullptr).ok());
    f.rig.engine.commandLoop(f.loop, Engine::LoopCommand::Record);
    f.rig.run(4096, [](std::uint64_t, int) { return 0.25; });
    EXPECT_EQ(f.journal.markedPageCount(), 0u);
}

} // namespace
} // namespace tolv::testing
