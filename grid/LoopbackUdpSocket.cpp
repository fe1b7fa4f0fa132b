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

constexpr std::size_t kLargestDatagram = 65536;

// Resetting to -1 makes repeated calls harmless; the destructor calls close() and then closes the
// pipe ends.
void closeQuietly(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Non-blocking ends let the drain loop in waitReadable() stop once the pipe is empty, and keep
// wake() from blocking when the pipe is full.
bool makeCloseOnExecNonBlocking(int fd)
{
    return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}
} // namespace

LoopbackUdpSocket::LoopbackUdpSocket()
{
    int pipeEnds[2] = {-1, -1};
    // If the pipe cannot be made, both ends stay -1: wake() does nothing and waits watch only the
    // socket.
    if (::pipe(pipeEnds) != 0)
        return;
    wakeRead = pipeEnds[0];
    wakeWrite = pipeEnds[1];
    if (!makeCloseOnExecNonBlocking(wakeRead) || !makeCloseOnExecNonBlocking(wakeWrite))
    {
        closeQuietly(wakeRead);
        closeQuietly(wakeWrite);
    }
}

LoopbackUdpSocket::~LoopbackUdpSocket()
{
    close();
    closeQuietly(wakeRead);
    closeQuietly(wakeWrite);
}

bool LoopbackUdpSocket::open(int port, const char* address)
{
    // Reopening first releases any previous socket and resets boundPort.
    close();
    sockaddr_in local{};
    if (port < 0 || port > 65535 || !loopbackAddress(address, local))
        return false;
    local.sin_port = htons(static_cast<std::uint16_t>(port));

    socketFd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int timestampsOn = 1;
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // Timestamps are switched on before bind. getsockname reads back the port the system chose, so
    // open(0) still leaves a usable localPort().
    if (socketFd < 0 || !makeCloseOnExecNonBlocking(socketFd) ||
        (receiveTimestamps &&
         ::setsockopt(socketFd, SOL_SOCKET, SO_TIMESTAMPNS, &timestampsOn, sizeof timestampsOn) != 0) ||
        ::bind(socketFd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(socketFd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    {
        close();
        return false;
    }
    boundPort = ntohs(bound.sin_port);
    receiveBuffer.resize(kLargestDatagram);
    return true;
}

void LoopbackUdpSocket::close()
{
    closeQuietly(socketFd);
    boundPort = 0;
}

bool LoopbackUdpSocket::sendTo(int port, const std::vector<std::uint8_t>& bytes, const char* address) const
{
    sockaddr_in target{};
    // Port 0 is rejected here, although open() accepts it.
    if (socketFd < 0 || port <= 0 || port > 65535 || !loopbackAddress(address, target))
        return false;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    const auto sent = ::sendto(socketFd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                               sizeof target);
    // A partial send counts as failure.
    return sent == static_cast<ssize_t>(bytes.size());
}

bool LoopbackUdpSocket::waitReadable(int timeoutMs)
{
    // With neither descriptor this is a plain sleep.
    pollfd fds[2] = {};
    nfds_t count = 0;
    if (wakeRead >= 0)
        fds[count++] = {wakeRead, POLLIN, 0};
    // The socket sits in slot 1 when the pipe exists, and in slot 0 otherwise.
    const nfds_t socketSlot = count;
    if (socketFd >= 0)
        fds[count++] = {socketFd, POLLIN, 0};
    // Timeout (0) and error, including an interrupted poll (-1), both give false.
    if (::poll(fds, count, timeoutMs < 0 ? -1 : timeoutMs) <= 0)
        return false;
    // A wake wins even when a datagram is also ready; that datagram stays queued for the next
    // call. Draining the pipe merges several wake() calls into one.
    if (wakeRead >= 0 && (fds[0].revents & POLLIN) != 0)
    {
        char drain[16];
        while (::read(wakeRead, drain, sizeof drain) > 0)
        {
        }
        return false;
    }
    return socketFd >= 0 && (fds[socketSlot].revents & POLLIN) != 0;
}

bool LoopbackUdpSocket::receiveNow(Datagram& datagram)
{
    if (socketFd < 0)
        return false;
    sockaddr_in sender{};
    iovec buffer{receiveBuffer.data(), receiveBuffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr header{};
    header.msg_name = &sender;
    header.msg_namelen = sizeof sender;
    header.msg_iov = &buffer;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    // With MSG_DONTWAIT an empty queue fails at once instead of blocking.
    const auto received = ::recvmsg(socketFd, &header, MSG_DONTWAIT);
    if (received < 0)
        return false;
    datagram.bytes.assign(receiveBuffer.begin(), receiveBuffer.begin() + received);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
    datagram.senderAddress = text;
    datagram.senderPort = ntohs(sender.sin_port);
    // Cleared first, so the epoch marks a datagram that carried no timestamp.
    datagram.kernelReceivedAt = {};
    for (auto* message = CMSG_FIRSTHDR(&header); message != nullptr; message = CMSG_NXTHDR(&header, message))
        if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SCM_TIMESTAMPNS)
        {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(message), sizeof stamp);
            datagram.kernelReceivedAt = std::chrono::system_clock::time_point(std::chrono::duration_cast<
                std::chrono::system_clock::duration>(std::chrono::seconds(stamp.tv_sec) +
                                                     std::chrono::nanoseconds(stamp.tv_nsec)));
        }
    return true;
}

void LoopbackUdpSocket::wake()
{
    if (wakeWrite >= 0)
    {
        const char byte = 1;
        // The result is ignored: a full pipe already holds a pending wake.
        [[maybe_unused]] const auto written = ::write(wakeWrite, &byte, 1);
    }
}

} // namespace tolv::monome
