// Quoting of a command word for lookup failures: printable characters stand as they are, the
// rest is escaped, and bytes that are not valid UTF-8 are written one by one as \xNN.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/kelvo/failure.h"
#include "lib/text/hex.h"
#include "lib/text/utf8.h"

namespace kelvo {

namespace {

// Both ends are inclusive.
struct Range {
  std::uint32_t first, last;
};

constexpr Range kPrintable[] = {
#include "cmd/kelvo/printable.inc"
};

bool isPrintable(std::uint32_t r) {
  // Finds the first range starting after r, so only the one before it can hold r. This needs the
  // table sorted and free of overlaps. With ranges 10-20 and 30-40, 25 finds the second, steps
  // back to the first and fails, as 25 > 20.
  const auto* it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                    [](std::uint32_t v, const Range& g) { return v < g.first; });
  return it != std::begin(kPrintable) && r <= (it - 1)->last;
}

}  // namespace

std::string Quote(std::string_view word) {
  std::string out = "\"";
  while (!word.empty()) {
    const text::Rune r = text::DecodeRune(word);
    if (!r.valid) {
      out += "\\x";
      text::AppendHexDigits(out, static_cast<unsigned char>(word[0]), 2);
      // Skips a single byte, so that decoding resumes at the next one and a valid character after
      // a broken sequence is kept.
      word.remove_prefix(1);
      continue;
    }
    const std::string_view raw = word.substr(0, r.size);
    word.remove_prefix(r.size);
    // Tested before isPrintable, which could let these two through without their backslash.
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
            text::AppendHexDigits(out, r.value, 2);
          } else if (r.value < 0x10000) {
            out += "\\u";
            text::AppendHexDigits(out, r.value, 4);
          } else {
            out += "\\U";
            text::AppendHexDigits(out, r.value, 8);
          }
      }
    }
  }
  return out + "\"";
}

}  // namespace kelvo
