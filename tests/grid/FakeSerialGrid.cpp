/*
 * Emulates a serial grid on a pseudo-terminal. The constructor opens a raw pty pair and starts a
 * device thread that polls the master side, parses the frames the host writes and answers the
 * queries among them. Replies from the thread and key presses from the test both go through one
 * mutex-guarded write, and the same mutex guards the master descriptor and the recorded frames.
 * hangUp must join the thread before the master is closed, and the destructor closes the slave
 * only after that.
 */
#include "FakeSerialGrid.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tolv::monome::test
{
FakeSerialGrid::FakeSerialGrid(int colsToUse, int rowsToUse, std::string idToUse, std::chrono::milliseconds readyAfter)
    : cols(colsToUse), rows(rowsToUse), id(std::move(idToUse)), readyAt(std::chrono::steady_clock::now() + readyAfter)
{
    // cfmakeraw turns off echo and byte translation, so binary frames pass through the pty
    // unchanged.
    termios raw{};
    cfmakeraw(&raw);
    char name[256] = {};
    if (openpty(&masterFd, &slaveFd, name, &raw, nullptr) != 0)
    {
        // On failure both descriptors stay -1 and no thread starts, so write does nothing and
        // hangUp finds nothing to join.
        masterFd = slaveFd = -1;
        return;
    }
    slavePath = name;
    // Non-blocking also applies to writes, so a full pty buffer makes write fail instead of
    // stalling the caller.
    fcntl(masterFd, F_SETFL, fcntl(masterFd, F_GETFL) | O_NONBLOCK);
    thread = std::thread([this] { run(); });
}

FakeSerialGrid::~FakeSerialGrid()
{
    hangUp();
    if (slaveFd >= 0)
        ::close(slaveFd);
}

void FakeSerialGrid::hangUp()
{
    // The device thread polls and reads the descriptor outside the lock, so it
    // must be gone before the descriptor is closed (and its number reused).
    stop = true;
    if (thread.joinable())
        thread.join();
    std::lock_guard<std::mutex> lock(mutex);
    if (masterFd >= 0)
        ::close(masterFd);
    masterFd = -1;
}

void FakeSerialGrid::write(const std::vector<std::uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (masterFd >= 0)
    {
        // The result is ignored: a short or failed write silently drops bytes.
        [[maybe_unused]] const auto written = ::write(masterFd, bytes.data(), bytes.size());
    }
}

void FakeSerialGrid::sendKey(int x, int y, bool down)
{
    // Key frame is type then x, y: sendKey(3, 5, true) writes {0x21, 3, 5}.
    write({static_cast<std::uint8_t>(down ? 0x21 : 0x20), static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)});
}

// Returns a copy taken under the lock, so the caller can inspect it while the thread keeps
// appending.
std::vector<FakeSerialGrid::Frame> FakeSerialGrid::framesOfType(std::uint8_t type) const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Frame> found;
    for (const auto& frame : frames)
        if (frame.type == type)
            found.push_back(frame);
    return found;
}

void FakeSerialGrid::run()
{
    // Created once outside the loop, so any state it keeps between feed calls carries across
    // reads.
    serial::FrameParser parser(&serial::hostFramePayloadLength);
    while (!stop)
    {
        int fd = -1;
        {
            std::lock_guard<std::mutex> lock(mutex);
            fd = masterFd;
        }
        if (fd < 0)
            return;
        pollfd descriptor{fd, POLLIN, 0};
        // The 10 ms timeout bounds how long the loop takes to notice stop.
        if (::poll(&descriptor, 1, 10) <= 0 || (descriptor.revents & POLLIN) == 0)
            continue;
        std::uint8_t chunk[256];
        const auto count = ::read(fd, chunk, sizeof chunk);
        // A device that is still starting up loses what it is sent.
        if (count <= 0 || std::chrono::steady_clock::now() < readyAt)
            continue;
        for (const auto& frame : parser.feed(chunk, static_cast<std::size_t>(count)))
            handle(frame);
    }
}

void FakeSerialGrid::handle(const Frame& frame)
{
    // The frame is stored before any reply is written.
    if (recording)
    {
        std::lock_guard<std::mutex> lock(mutex);
        frames.push_back(frame);
    }
    switch (frame.type)
    {
    case 0x00:
        write({0x00, 0x01, 0x01}); // one LED grid
        break;
    case 0x01:
    {
        // The id, padded with zeros to its 32 bytes.
        std::vector<std::uint8_t> reply(33, 0);
        reply[0] = 0x01;
        // Ids longer than 32 bytes are cut off; an 8-byte id fills bytes 1 to 8 and the rest stay
        // zero.
        std::copy_n(id.begin(), std::min<std::size_t>(id.size(), 32), reply.begin() + 1);
        write(reply);
        break;
    }
    case 0x05:
        // Columns and rows are sent as single bytes, so values above 255 wrap.
        write({0x03, static_cast<std::uint8_t>(cols), static_cast<std::uint8_t>(rows)});
        break;
    default:
        break;
    }
}

} // namespace tolv::monome::test
