// UTF-8 as the peers on the wire read it: each byte that does not begin a complete, shortest,
// non-surrogate sequence stands alone as one invalid character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo {

struct Rune {
  char32_t value;    // U+FFFD when invalid
  std::size_t size;  // bytes taken: 1 when invalid
  bool valid;
};

// The character at the start of a non-empty text.
Rune DecodeRune(std::string_view text);

// The text with each invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view text);

}  // namespace kelvo
