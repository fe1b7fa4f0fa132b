#include "grid/LoopbackUdpSocket.h"

#include <gtest/gtest.h>

#include <thread>

using tolv::monome::LoopbackUdpSocket;

namespace
{
const std::vector<std::uint8_t> kPayload{1, 2, 3, 4};

// Sends one datagram to the socket and reads it back.
LoopbackUdpSocket::Datagram roundTrip(LoopbackUdpSocket& receiver, const LoopbackUdpSocket& sender)
{
    EXPECT_TRUE(sender.sendTo(receiver.localPort(), kPayload));
    LoopbackUdpSocket::Datagram datagram;
    EXPECT_TRUE(receiver.receive(5000, datagram));
    return datagram;
}
} // namespace

TEST(LoopbackUdpSocket, ADatagramCarriesItsSenderAndTheKernelStampOnlyWhenAskedFor)
{
    LoopbackUdpSocket sender;
    ASSERT_TRUE(sender.open(0));
    for (const bool stamped : {false, true})
    {
        SCOPED_TRACE(stamped ? "stamped" : "not stamped");
        LoopbackUdpSocket receiver;
        receiver.setReceiveTimestamps(stamped);
        ASSERT_TRUE(receiver.open(0));
        const auto before = std::chrono::system_clock::now();
        const auto datagram = roundTrip(receiver, sender);
        const auto after = std::chrono::system_clock::now();
        EXPECT_EQ(datagram.bytes, kPayload);
        EXPECT_EQ(datagram.senderAddress, "127.0.0.1");
        EXPECT_EQ(datagram.senderPort, sender.localPort());
        if (stamped)
        {
            EXPECT_GE(datagram.kernelReceivedAt, before - std::chrono::milliseconds(1));
            EXPECT_LE(datagram.kernelReceivedAt, after + std::chrono::milliseconds(1));
        }
        else
            EXPECT_EQ(datagram.kernelReceivedAt.time_since_epoch().count(), 0);
    }
}

// The grid worker's stop relies on this: a wake is never lost, whether it
// comes before the wait, during it, or while the socket is closed, and it
// does not swallow a datagram that is waiting.
TEST(LoopbackUdpSocket, AWakeEndsOneWaitWithoutLosingData)
{
    LoopbackUdpSocket closed;
    closed.wake();
    EXPECT_FALSE(closed.waitReadable(-1));

    LoopbackUdpSocket socket;
    ASSERT_TRUE(socket.open(0));
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        socket.wake();
    });
    EXPECT_FALSE(socket.waitReadable(-1));
    waker.join();

    ASSERT_TRUE(socket.sendTo(socket.localPort(), kPayload));
    socket.wake();
    EXPECT_FALSE(socket.waitReadable(-1)) << "the wake comes first";
    LoopbackUdpSocket::Datagram datagram;
    EXPECT_TRUE(socket.receive(5000, datagram));
    EXPECT_EQ(datagram.bytes, kPayload);
    EXPECT_FALSE(socket.receiveNow(datagram)) << "nothing more is waiting";
}
