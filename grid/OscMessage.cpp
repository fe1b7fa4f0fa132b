/*
 * Converts an OscMessage to OSC 1.0 bytes and back. The layout is the address, then a type-tag
 * string that starts with a comma, then each argument. Strings are padded to four-byte boundaries,
 * and integers and floats are written big-endian. Encoding appends to one growing vector through
 * the padding and word helpers. Decoding walks the packet with a Reader whose position only moves
 * forward and whose reads check the bytes left, so a short or malformed packet yields an empty
 * optional rather than a partial message.
 */
#include "OscMessage.h"

#include <cstring>

namespace tolv::monome
{
namespace
{
void appendPaddedString(std::vector<std::uint8_t>& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
    // At least one terminating zero, then up to a multiple of four.
    const std::size_t padding = 4 - (text.size() % 4);
    out.insert(out.end(), padding, 0);
}

void appendBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    // Most significant byte first, whatever the host's order: 0x01020304 goes out as 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

char typeTagOf(const OscMessage::Argument& argument)
{
    // The indices follow the order of Argument's variant (int32, float, string), so reordering
    // that variant changes every tag written and compared.
    switch (argument.index())
    {
    case 0:
        return 'i';
    case 1:
        return 'f';
    default:
        return 's';
    }
}

// Both reads check the bytes left from position before consuming anything and return false without
// moving position when a read would run past size.
class Reader
{
public:
    Reader(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}

    bool readString(std::string& text)
    {
        const auto* start = data + position;
        const auto* end = static_cast<const std::uint8_t*>(std::memchr(start, 0, size - position));
        if (end == nullptr)
            return false;
        text.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(end - start));
        // The padded length counts the terminator, matching appendPaddedString: 5 characters
        // occupy 8 bytes, and exactly 4 characters also occupy 8.
        const std::size_t padded = (text.size() / 4 + 1) * 4;
        if (padded > size - position)
            return false;
        position += padded;
        return true;
    }

    bool readWord(std::uint32_t& value)
    {
        if (size - position < 4)
            return false;
        // Assembled from individual bytes, so the result is independent of host byte order.
        value = (std::uint32_t{data[position]} << 24) | (std::uint32_t{data[position + 1]} << 16) |
                (std::uint32_t{data[position + 2]} << 8) | std::uint32_t{data[position + 3]};
        position += 4;
        return true;
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;
};
} // namespace

OscMessage& OscMessage::add(std::int32_t value)
{
    arguments.emplace_back(value);
    return *this;
}

OscMessage& OscMessage::add(std::string value)
{
    arguments.emplace_back(std::move(value));
    return *this;
}

bool OscMessage::hasTypes(const char* types) const
{
    // There must be one tag per argument: "ii" is false for a message with three arguments, even
    // if the first two are ints.
    if (std::strlen(types) != arguments.size())
        return false;
    for (std::size_t i = 0; i < arguments.size(); ++i)
        if (typeTagOf(arguments[i]) != types[i])
            return false;
    return true;
}

std::vector<std::uint8_t> encodeOscMessage(const OscMessage& message)
{
    std::vector<std::uint8_t> out;
    appendPaddedString(out, message.address);
    // The tag string always begins with a comma, so a message with no arguments still carries ","
    // padded to four bytes.
    std::string tags = ",";
    for (const auto& argument : message.arguments)
        tags += typeTagOf(argument);
    appendPaddedString(out, tags);
    for (const auto& argument : message.arguments)
    {
        if (const auto* i = std::get_if<std::int32_t>(&argument))
            appendBigEndian(out, static_cast<std::uint32_t>(*i));
        else if (const auto* f = std::get_if<float>(&argument))
        {
            std::uint32_t bits = 0;
            // The float's bit pattern is copied rather than converted, so the exact IEEE bits
            // travel. Decoding reverses this with the same memcpy.
            std::memcpy(&bits, f, sizeof bits);
            appendBigEndian(out, bits);
        }
        else
            appendPaddedString(out, std::get<std::string>(argument));
    }
    return out;
}

std::optional<OscMessage> decodeOscMessage(const std::uint8_t* data, std::size_t size)
{
    // These are cheap rejects before parsing. OSC packets are a multiple of four bytes, and a
    // message address starts with '/', which also turns away a bundle, since a bundle starts with
    // '#'.
    if (data == nullptr || size < 4 || size % 4 != 0 || data[0] != '/')
        return std::nullopt;
    Reader reader(data, size);
    OscMessage message;
    std::string tags;
    if (!reader.readString(message.address) || !reader.readString(tags) || tags.empty() || tags[0] != ',')
        return std::nullopt;
    for (std::size_t i = 1; i < tags.size(); ++i)
    {
        std::uint32_t word = 0;
        // An unknown tag aborts the whole decode, because the length of its data cannot be known
        // and no later argument could be located.
        switch (tags[i])
        {
        case 'i':
            if (!reader.readWord(word))
                return std::nullopt;
            message.arguments.emplace_back(static_cast<std::int32_t>(word));
            break;
        case 'f':
        {
            if (!reader.readWord(word))
                return std::nullopt;
            float value = 0.0f;
            std::memcpy(&value, &word, sizeof value);
            message.arguments.emplace_back(value);
            break;
        }
        case 's':
        {
            std::string text;
            if (!reader.readString(text))
                return std::nullopt;
            message.arguments.emplace_back(std::move(text));
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return message;
}

} // namespace tolv::monome
