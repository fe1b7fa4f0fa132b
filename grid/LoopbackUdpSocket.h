#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tolv::monome
{

// A UDP socket bound to 127.0.0.1 only, so nothing off this machine can reach
// it. One thread may wait in receive() while another sends; wake() ends a wait
// early and may be called from any thread at any time, open or closed. Open
// and close only while no other thread uses the socket.
class LoopbackUdpSocket
{
public:
    struct Datagram
    {
        std::vector<std::uint8_t> bytes;
        std::string senderAddress;
        int senderPort = 0;
        // When the kernel took the datagram in; set only with receive timestamps on.
        std::chrono::system_clock::time_point kernelReceivedAt{};
    };

    LoopbackUdpSocket();
    ~LoopbackUdpSocket();
    LoopbackUdpSocket(const LoopbackUdpSocket&) = delete;
    LoopbackUdpSocket& operator=(const LoopbackUdpSocket&) = delete;

    // Port 0 lets the system choose. An address other than 127.0.0.1 must still be a loopback one.
    bool open(int port, const char* loopbackAddress = "127.0.0.1");
    void close();
    bool isOpen() const { return socketFd >= 0; }
    int localPort() const { return boundPort; }
    // Takes effect at the next open(). Costs every socket on the machine a clock read per packet.
    void setReceiveTimestamps(bool on) { receiveTimestamps = on; }

    bool sendTo(int port, const std::vector<std::uint8_t>& bytes, const char* address = "127.0.0.1") const;
    // Waits up to timeoutMs (negative: no limit) for a datagram to be waiting;
    // false on timeout, wake() or error. A closed socket only waits for wake().
    bool waitReadable(int timeoutMs);
    // Takes one waiting datagram without waiting; false when none is there.
    bool receiveNow(Datagram& datagram);
    bool receive(int timeoutMs, Datagram& datagram)
    {
        return waitReadable(timeoutMs) && receiveNow(datagram);
    }
    void wake();

private:
    int socketFd = -1;
    // Made once, so wake() never races open() or close().
    int wakeRead = -1;
    int wakeWrite = -1;
    int boundPort = 0;
    bool receiveTimestamps = false;
    // The largest UDP payload; read into here, so a datagram costs a copy of its own size only.
    std::vector<std::uint8_t> receiveBuffer;
};

} // namespace tolv::monome
