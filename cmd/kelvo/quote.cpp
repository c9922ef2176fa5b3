// Quoting of a command word for lookup failures: printable characters stand as they are, the
// rest is escaped, and bytes that are not valid UTF-8 are written one by one as \xNN.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/kelvo/failure.h"

namespace kelvo {

namespace {

struct Range {
  std::uint32_t first, last;
};

constexpr Range kPrintable[] = {
#include "cmd/kelvo/printable.inc"
};

bool isPrintable(std::uint32_t r) {
  const auto* it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                    [](std::uint32_t v, const Range& g) { return v < g.first; });
  return it != std::begin(kPrintable) && r <= (it - 1)->last;
}

// Decodes one UTF-8 sequence at the front of s; width 0 marks an invalid first byte.
struct Rune {
  std::uint32_t value;
  std::size_t width;
};

Rune decode(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return {0, 0};
  }
  if (s.size() < n) return {0, 0};
  if (byte(1) < lo || byte(1) > hi) return {0, 0};
  std::uint32_t r = b0 & (0xff >> (n + 1));
  r = (r << 6) | (byte(1) & 0x3f);
  for (std::size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return {0, 0};
    r = (r << 6) | (byte(i) & 0x3f);
  }
  return {r, n};
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
}

}  // namespace

std::string Quote(std::string_view word) {
  std::string out = "\"";
  while (!word.empty()) {
    const Rune r = decode(word);
    if (r.width == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(word[0]), 2);
      word.remove_prefix(1);
      continue;
    }
    const std::string_view raw = word.substr(0, r.width);
    word.remove_prefix(r.width);
    if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += raw;
    } else if (isPrintable(r.value)) {
      out += raw;
    } else {
      switch (r.value) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r.value < ' ' || r.value == 0x7f) {
            out += "\\x";
            appendHex(out, r.value, 2);
          } else if (r.value < 0x10000) {
            out += "\\u";
            appendHex(out, r.value, 4);
          } else {
            out += "\\U";
            appendHex(out, r.value, 8);
          }
      }
    }
  }
  return out + "\"";
}

}  // namespace kelvo
