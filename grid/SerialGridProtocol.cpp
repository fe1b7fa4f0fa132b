/*
 * Builds the byte frames the host sends to a grid over its serial protocol, and gives the length
 * of a frame in each direction from its first byte. Every builder returns one complete frame: the
 * command byte followed by its payload, with levels clamped to 0–15. The length functions drive
 * FrameParser, which cuts a byte stream into frames. feed collects owned copies through feedEach,
 * so both entry points split the stream in the same way.
 */
#include "SerialGridProtocol.h"

#include <algorithm>
#include <cctype>

namespace tolv::monome::serial
{
namespace
{
std::uint8_t clampLevel(unsigned level)
{
    // Levels above 15 are capped rather than wrapped, so 20 becomes 15. This also keeps every
    // level within one nibble for levelMap.
    return static_cast<std::uint8_t>(std::min(level, 15u));
}

bool startsWith(const std::string& text, const char* prefix)
{
    // An rfind starting at position 0 can only match at the start, so this is a prefix test.
    return text.rfind(prefix, 0) == 0;
}
} // namespace

std::vector<std::uint8_t> openingQueries()
{
    // These are three one-byte frames in one buffer; each has a zero-length payload, so the grid
    // reads them as three separate queries.
    return {kQuery, kGetId, kGetGridSize};
}

std::vector<std::uint8_t> ledSet(unsigned x, unsigned y, bool on)
{
    return {on ? kLedOn : kLedOff, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)};
}

std::vector<std::uint8_t> ledAll(bool on)
{
    return {on ? kLedAllOn : kLedAllOff};
}

std::vector<std::uint8_t> levelSet(unsigned x, unsigned y, unsigned level)
{
    return {kLevelSet, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), clampLevel(level)};
}

std::vector<std::uint8_t> levelAll(unsigned level)
{
    return {kLevelAll, clampLevel(level)};
}

std::vector<std::uint8_t> levelMap(unsigned xOffset, unsigned yOffset, const std::uint8_t* levels)
{
    std::vector<std::uint8_t> frame{kLevelMap, static_cast<std::uint8_t>(xOffset), static_cast<std::uint8_t>(yOffset)};
    // Packs 64 levels into 32 bytes: levels[0] = 3 and levels[1] = 12 give (3 << 4) | 12 = 0x3C.
    // It reads levels[0] through levels[63], so the caller must supply all 64.
    for (int i = 0; i < 32; ++i)
        frame.push_back(static_cast<std::uint8_t>((clampLevel(levels[2 * i]) << 4) | clampLevel(levels[2 * i + 1])));
    return frame;
}

bool isOlderProtocolSerial(const std::string& serial)
{
    return startsWith(serial, "m64-") || startsWith(serial, "m128-") || startsWith(serial, "m256-") ||
           startsWith(serial, "mk") || startsWith(serial, "m40h");
}

// An unknown first byte returns -1, which makes FrameParser skip that single byte and try the next
// one as a frame start.
int deviceFramePayloadLength(std::uint8_t first)
{
    switch (first)
    {
    case kQueryReply:
        return 2;
    case kIdReply:
        return static_cast<int>(kIdLength);
    case kGridSizeReply:
        return 2;
    case 0x0F: // firmware version
        return 8;
    case kKeyUp:
    case kKeyDown:
        return 2;
    default:
        return -1;
    }
}

int hostFramePayloadLength(std::uint8_t first)
{
    switch (first)
    {
    case kQuery:
    case kGetId:
    case kGetGridSize:
    case 0x0F: // get firmware version
    case kLedAllOff:
    case kLedAllOn:
        return 0;
    case kLedOff:
    case kLedOn:
        return 2;
    case 0x14: // on/off map
        return 10;
    case 0x17: // intensity
    case kLevelAll:
        return 1;
    case kLevelSet:
        return 3;
    case kLevelMap:
        return 34;
    case 0x1B: // level row
    case 0x1C: // level column
        return 6;
    default:
        return -1;
    }
}

std::vector<FrameParser::Frame> FrameParser::feed(const std::uint8_t* data, std::size_t size)
{
    std::vector<Frame> frames;
    // The payload is copied into its own vector because feedEach erases the consumed bytes from
    // its buffer once parsing ends.
    feedEach(data, size, [&frames](std::uint8_t type, const std::uint8_t* payload, std::size_t length) {
        frames.push_back({type, std::vector<std::uint8_t>(payload, payload + length)});
    });
    return frames;
}

} // namespace tolv::monome::serial
