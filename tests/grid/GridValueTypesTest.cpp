/*
 * Unit tests for value types the grid code shares between threads and over the network: the packed
 * real-time connection word and key word, the OSC encoder and decoder, and a single-producer
 * single-consumer queue. Each test feeds known inputs and checks the exact bits, bytes or order
 * that come back.
 */
#include "grid/JuceMonomeHost.h"
#include "grid/OscMessage.h"
#include "grid/SpscQueue.h"

#include <gtest/gtest.h>

#include <thread>

using tolv::monome::OscMessage;
using Transport = JuceMonomeHost::Transport;

TEST(RtConnectionWord, PacksEveryFieldIntoItsBitsAndBack)
{
    struct Case
    {
        JuceMonomeHost::RtConnectionState state;
        std::uint64_t word;
    };
    // Bit 0 is the first flag and bit 1 the second. The transport starts at bit 2 (libmonome 1,
    // serialosc 2), the fourth field sits at bit 32 and the fifth at bit 16. In the last case
    // 70000 clamps to 65535 and -3 to 0.
    const Case cases[] = {
        {{false, false, Transport::none, 0, 0}, 0},
        {{true, false, Transport::none, 0, 0}, 1},
        {{true, true, Transport::serialosc, 8, 16}, 1 | 2 | (2 << 2) | (16ull << 16) | (8ull << 32)},
        {{true, true, Transport::libmonome, 16, 16}, 1 | 2 | (1 << 2) | (16ull << 16) | (16ull << 32)},
        // Sizes are clamped to 16 bits, negative ones to 0.
        {{true, true, Transport::libmonome, 70000, -3}, 1 | 2 | (1 << 2) | (65535ull << 32)},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(JuceMonomeHost::packRtConnectionState(c.state), c.word);
        const auto back = JuceMonomeHost::unpackRtConnectionState(c.word);
        // Only the flags and the transport are compared after unpacking, not the sizes.
        EXPECT_EQ(back.ownsRuntime, c.state.ownsRuntime);
        EXPECT_EQ(back.connected, c.state.connected);
        EXPECT_EQ(back.transport, c.state.transport);
    }
    // A transport value of 3, which no case above uses, unpacks as none.
    EXPECT_EQ(JuceMonomeHost::unpackRtConnectionState(3 << 2).transport, Transport::none);
    // The first argument fills the high 32 bits, the second the low.
    EXPECT_EQ(JuceMonomeHost::packKey(3, 7), (3ull << 32) | 7);
}

TEST(OscCodec, RoundTripsTheArgumentsTheGridUses)
{
    OscMessage message{"/serialosc/device", {}};
    message.add("m1000123").add("monome 128").add(-12345);
    message.arguments.emplace_back(0.5f);
    const auto bytes = tolv::monome::encodeOscMessage(message);
    // OSC pads each part to four bytes, so the encoded length is a multiple of four.
    EXPECT_EQ(bytes.size() % 4, 0u);
    const auto decoded = tolv::monome::decodeOscMessage(bytes.data(), bytes.size());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->address, "/serialosc/device");
    EXPECT_TRUE(decoded->hasTypes("ssif"));
    EXPECT_EQ(decoded->stringAt(1), "monome 128");
    EXPECT_EQ(decoded->intAt(2), -12345);
    EXPECT_EQ(std::get<float>(decoded->arguments[3]), 0.5f);
}

TEST(OscCodec, DropsBundlesTruncatedPacketsAndUnknownTypes)
{
    const auto bytes = tolv::monome::encodeOscMessage(OscMessage{"/grid/key", {}}.add(1).add(2).add(3));
    // Every proper prefix of a valid message, down to zero bytes, must be rejected.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_FALSE(tolv::monome::decodeOscMessage(bytes.data(), cut).has_value()) << cut;

    const std::string bundle("#bundle\0\0\0\0\0\0\0\0\1", 16);
    EXPECT_FALSE(tolv::monome::decodeOscMessage(reinterpret_cast<const std::uint8_t*>(bundle.data()), bundle.size()));
    const std::string blob("/a\0\0,b\0\0\0\0\0\0", 12);
    EXPECT_FALSE(tolv::monome::decodeOscMessage(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()));
    const std::string unterminated("/abc", 4);
    EXPECT_FALSE(tolv::monome::decodeOscMessage(reinterpret_cast<const std::uint8_t*>(unterminated.data()), 4));
}

TEST(SpscQueue, RefusesWhenFullAndKeepsOrderAcrossThreads)
{
    // A capacity of 4 holds exactly four items; the fifth push fails without overwriting, and pop
    // returns the oldest.
    tolv::monome::SpscQueue<int, 4> small;
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(small.push(i));
    EXPECT_FALSE(small.push(99));
    int value = -1;
    EXPECT_TRUE(small.pop(value));
    EXPECT_EQ(value, 0);

    tolv::monome::SpscQueue<int, 64> queue;
    constexpr int kCount = 200000;
    // The producer retries each push until it fits and the consumer spins on pop, so 200000 items
    // through 64 slots pass through many full and empty turns while each value is checked in
    // order.
    std::thread producer([&] {
        for (int i = 0; i < kCount;)
            if (queue.push(i))
                ++i;
    });
    int expected = 0;
    while (expected < kCount)
    {
        if (queue.pop(value))
        {
            ASSERT_EQ(value, expected++);
        }
    }
    producer.join();
    EXPECT_TRUE(queue.empty());
}
