#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolv::monome
{

// A UDP socket bound to 127.0.0.1 only, so nothing off this machine can reach
// it. One thread may wait in receive() while another sends; wake() ends a wait
// early. Open and close only while no other thread uses the socket.
class LoopbackUdpSocket
{
public:
    struct Datagram
    {
        std::vector<std::uint8_t> bytes;
        std::string senderAddress;
        int senderPort = 0;
    };

    LoopbackUdpSocket() = default;
    ~LoopbackUdpSocket();
    LoopbackUdpSocket(const LoopbackUdpSocket&) = delete;
    LoopbackUdpSocket& operator=(const LoopbackUdpSocket&) = delete;

    // Port 0 lets the system choose. An address other than 127.0.0.1 must still be a loopback one.
    bool open(int port, const char* loopbackAddress = "127.0.0.1");
    void close();
    bool isOpen() const { return socketFd >= 0; }
    int localPort() const { return boundPort; }

    bool sendTo(int port, const std::vector<std::uint8_t>& bytes, const char* address = "127.0.0.1") const;
    // Waits up to timeoutMs (negative: no limit) for one datagram; false on
    // timeout, wake() or error.
    bool receive(int timeoutMs, Datagram& datagram);
    void wake();

private:
    int socketFd = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    int boundPort = 0;
};

} // namespace tolv::monome
