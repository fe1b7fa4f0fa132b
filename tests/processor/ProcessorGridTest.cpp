#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <memory>

// Only one processor in a process drives the grid; the others say so, and
// take over once the owner is gone.
TEST(ProcessorGrid, OneInstanceOwnsTheGridAndPassesItOnWhenDestroyed)
{
    auto owner = std::make_unique<TOLVProcessor>();
    TOLVProcessor other;

    EXPECT_EQ(owner->getMonomeConnectionState().label, "monome: disconnected");
    const auto refused = other.getMonomeConnectionState();
    EXPECT_FALSE(refused.connected);
    EXPECT_EQ(refused.label, "monome: owned by another instance");

    // Asking again changes nothing while the owner lives.
    other.prepareToPlay(48000.0, 256);
    EXPECT_EQ(other.getMonomeConnectionState().label, "monome: owned by another instance");

    owner.reset();
    EXPECT_EQ(other.getMonomeConnectionState().label, "monome: disconnected");
}
