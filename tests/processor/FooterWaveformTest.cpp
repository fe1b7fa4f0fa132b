#include "ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tolv::test
{
namespace
{

// A point inside the first loop's window, which a stopped loop leaves alone.
constexpr int kMiddle = FooterWaveformPreview::kPointCount / 2;

// The processor's audio blocks are what let a requested preview be recomputed.
TEST(ProcessorFooterWaveform, AudioBlocksLetThePreviewFollowTheBuffer)
{
    auto processor = makePreparedProcessor(44100.0, 256);
    const auto loop = processor->getLoops().front().handle;
    auto& left = const_cast<LoopSlot&>(processor->getLoops().front()).bufferLeft;
    std::fill(left.begin(), left.end(), 0.25);

    processor->setFooterWaveformLoop(loop);
    processor->serviceFooterWaveformPreviewNonAudio();
    const auto first = processor->getFooterWaveformPreview(loop);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->sampleRate, 44100.0);
    EXPECT_FLOAT_EQ(first->samples[kMiddle], 1.0f);

    // Without audio nothing is recomputed, however long it waits.
    std::fill(left.begin(), left.end(), -0.25);
    juce::Thread::sleep(60);
    processor->serviceFooterWaveformPreviewNonAudio();
    EXPECT_FLOAT_EQ(processor->getFooterWaveformPreview(loop)->samples[kMiddle], 1.0f);

    renderProcessorBlock(*processor, 256);
    processor->serviceFooterWaveformPreviewNonAudio();
    EXPECT_FLOAT_EQ(processor->getFooterWaveformPreview(loop)->samples[kMiddle], -1.0f);

    processor->setFooterWaveformLoop(std::nullopt);
    EXPECT_FALSE(processor->getFooterWaveformPreview(loop).has_value());
}

} // namespace
} // namespace tolv::test
