#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolv::monome
{

// The part of OSC 1.0 that the grid protocols use: one message with int32,
// float32 and string arguments. Bundles and other argument types are not read.
struct OscMessage
{
    using Argument = std::variant<std::int32_t, float, std::string>;

    std::string address;
    std::vector<Argument> arguments;

    OscMessage& add(std::int32_t value);
    OscMessage& add(std::string value);

    // Whether the arguments have exactly these OSC types, e.g. "ssi".
    bool hasTypes(const char* types) const;
    std::int32_t intAt(std::size_t index) const { return std::get<std::int32_t>(arguments[index]); }
    const std::string& stringAt(std::size_t index) const { return std::get<std::string>(arguments[index]); }
};

std::vector<std::uint8_t> encodeOscMessage(const OscMessage& message);
// Empty for a bundle, a malformed packet or an unsupported argument type.
std::optional<OscMessage> decodeOscMessage(const std::uint8_t* data, std::size_t size);

} // namespace tolv::monome
