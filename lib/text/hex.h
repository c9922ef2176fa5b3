// Lowercase hexadecimal, as client ids, subjects, stream names and escapes write it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kelvo::text {

// Two digits for each byte.
void AppendHex(std::string& out, std::span<const std::uint8_t> bytes);

// The lowest `digits` digits of value, with leading zeros: 0x1b in 4 gives "001b".
void AppendHexDigits(std::string& out, std::uint32_t value, int digits);

}  // namespace kelvo::text
