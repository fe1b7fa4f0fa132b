#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolv::monome::serial
{

// The grid's current serial protocol: the first byte of a frame is
// (subsystem << 4) | command, and each first byte has a fixed payload length.
constexpr std::uint8_t kQuery = 0x00;
constexpr std::uint8_t kGetId = 0x01;
constexpr std::uint8_t kGetGridSize = 0x05;
constexpr std::uint8_t kLedOff = 0x10;
constexpr std::uint8_t kLedOn = 0x11;
constexpr std::uint8_t kLedAllOff = 0x12;
constexpr std::uint8_t kLedAllOn = 0x13;
constexpr std::uint8_t kLevelSet = 0x18;
constexpr std::uint8_t kLevelAll = 0x19;
constexpr std::uint8_t kLevelMap = 0x1A;

constexpr std::uint8_t kQueryReply = 0x00;
constexpr std::uint8_t kIdReply = 0x01;
constexpr std::uint8_t kGridSizeReply = 0x03;
constexpr std::uint8_t kKeyUp = 0x20;
constexpr std::uint8_t kKeyDown = 0x21;

constexpr std::size_t kIdLength = 32;

std::vector<std::uint8_t> openingQueries();
std::vector<std::uint8_t> ledSet(unsigned x, unsigned y, bool on);
std::vector<std::uint8_t> ledAll(bool on);
std::vector<std::uint8_t> levelSet(unsigned x, unsigned y, unsigned level);
std::vector<std::uint8_t> levelAll(unsigned level);
// 64 levels, row by row, two to a byte with the first LED in the high nibble.
std::vector<std::uint8_t> levelMap(unsigned xOffset, unsigned yOffset, const std::uint8_t* levels);

// Serials of devices that speak an older protocol than this one.
bool isOlderProtocolSerial(const std::string& serial);

// Payload length of a frame by its first byte, for each direction; -1 when unknown.
int deviceFramePayloadLength(std::uint8_t first);
int hostFramePayloadLength(std::uint8_t first);

// Splits a byte stream into frames, across reads.
class FrameParser
{
public:
    struct Frame
    {
        std::uint8_t type = 0;
        std::vector<std::uint8_t> payload;
    };

    using PayloadLength = int (*)(std::uint8_t first);
    explicit FrameParser(PayloadLength lengthOf = &deviceFramePayloadLength) : payloadLength(lengthOf) {}

    // Appends bytes and returns every frame now complete. An unknown first
    // byte is skipped, so the stream resynchronises.
    std::vector<Frame> feed(const std::uint8_t* data, std::size_t size);

    // The same, handing each frame to onFrame(type, payload, length) in place:
    // nothing is allocated once the buffer has grown to the largest read.
    template <typename OnFrame>
    void feedEach(const std::uint8_t* data, std::size_t size, OnFrame&& onFrame)
    {
        buffered.insert(buffered.end(), data, data + size);
        std::size_t position = 0;
        while (position < buffered.size())
        {
            const int length = payloadLength(buffered[position]);
            if (length < 0)
            {
                ++position;
                continue;
            }
            const auto frameSize = static_cast<std::size_t>(length) + 1;
            if (buffered.size() - position < frameSize)
                break;
            onFrame(buffered[position], buffered.data() + position + 1, static_cast<std::size_t>(length));
            position += frameSize;
        }
        buffered.erase(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(position));
    }

private:
    PayloadLength payloadLength;
    std::vector<std::uint8_t> buffered;
};

} // namespace tolv::monome::serial
