#include "LoopbackUdpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolv::monome
{
namespace
{
bool loopbackAddress(const char* text, sockaddr_in& address)
{
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    if (inet_pton(AF_INET, text, &address.sin_addr) != 1)
        return false;
    // 127.0.0.0/8
    return (ntohl(address.sin_addr.s_addr) >> 24) == 127;
}

void closeQuietly(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool makeCloseOnExecNonBlocking(int fd)
{
    return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}
} // namespace

LoopbackUdpSocket::~LoopbackUdpSocket()
{
    close();
}

bool LoopbackUdpSocket::open(int port, const char* address)
{
    close();
    sockaddr_in local{};
    if (port < 0 || port > 65535 || !loopbackAddress(address, local))
        return false;
    local.sin_port = htons(static_cast<std::uint16_t>(port));

    socketFd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int pipeEnds[2] = {-1, -1};
    if (socketFd < 0 || !makeCloseOnExecNonBlocking(socketFd) ||
        ::bind(socketFd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 || ::pipe(pipeEnds) != 0)
    {
        close();
        return false;
    }
    wakeRead = pipeEnds[0];
    wakeWrite = pipeEnds[1];
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (!makeCloseOnExecNonBlocking(wakeRead) || !makeCloseOnExecNonBlocking(wakeWrite) ||
        ::getsockname(socketFd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    {
        close();
        return false;
    }
    boundPort = ntohs(bound.sin_port);
    return true;
}

void LoopbackUdpSocket::close()
{
    closeQuietly(socketFd);
    closeQuietly(wakeRead);
    closeQuietly(wakeWrite);
    boundPort = 0;
}

bool LoopbackUdpSocket::sendTo(int port, const std::vector<std::uint8_t>& bytes, const char* address) const
{
    sockaddr_in target{};
    if (socketFd < 0 || port <= 0 || port > 65535 || !loopbackAddress(address, target))
        return false;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    const auto sent = ::sendto(socketFd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                               sizeof target);
    return sent == static_cast<ssize_t>(bytes.size());
}

bool LoopbackUdpSocket::receive(int timeoutMs, Datagram& datagram)
{
    if (socketFd < 0)
        return false;
    pollfd fds[2] = {{socketFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeoutMs < 0 ? -1 : timeoutMs);
    if (ready <= 0)
        return false;
    if ((fds[1].revents & POLLIN) != 0)
    {
        char drain[16];
        while (::read(wakeRead, drain, sizeof drain) > 0)
        {
        }
        return false;
    }
    if ((fds[0].revents & POLLIN) == 0)
        return false;

    // The largest UDP payload; OSC packets from a grid are far smaller.
    datagram.bytes.resize(65536);
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const auto received = ::recvfrom(socketFd, datagram.bytes.data(), datagram.bytes.size(), 0,
                                     reinterpret_cast<sockaddr*>(&sender), &length);
    if (received < 0)
    {
        datagram.bytes.clear();
        return false;
    }
    datagram.bytes.resize(static_cast<std::size_t>(received));
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
    datagram.senderAddress = text;
    datagram.senderPort = ntohs(sender.sin_port);
    return true;
}

void LoopbackUdpSocket::wake()
{
    if (wakeWrite >= 0)
    {
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(wakeWrite, &byte, 1);
    }
}

} // namespace tolv::monome
