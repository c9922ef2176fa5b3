/*
 * Writes hexadecimal by indexing a digit table with four bits at a time, high half first,
 * appending to the caller's string.
 */
#include "lib/text/hex.h"

namespace kelvo::text {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

void AppendHex(std::string& out, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
}

void AppendHexDigits(std::string& out, std::uint32_t value, int digits) {
  // Four digits start at shift 12.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xf];
}

}  // namespace kelvo::text
