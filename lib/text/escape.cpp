#include "lib/text/escape.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "lib/text/hex.h"
#include "lib/text/utf8.h"

namespace kelvo {

namespace {

struct Range {
  std::uint32_t first, last;
};

constexpr Range kPrintable[] = {
#include "lib/text/printable.inc"
};

bool isPrintable(std::uint32_t r) {
  const auto* it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                    [](std::uint32_t v, const Range& g) { return v < g.first; });
  return it != std::begin(kPrintable) && r <= (it - 1)->last;
}

// The backslash escapes that JSON and the message text share with each other.
const char* shortEscape(char32_t c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

void appendUnicodeEscape(std::string& out, char32_t c) {
  out += "\\u";
  text::AppendHexDigits(out, c, 4);
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const auto byte = static_cast<unsigned char>(s[0]);
    if (byte < 0x80) {
      if (const char* e = shortEscape(byte)) {
        out += e;
        s.remove_prefix(1);
        continue;
      }
      switch (byte) {
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, byte);
          break;
        default:
          if (byte < 0x20) {
            appendUnicodeEscape(out, byte);
          } else {
            out += static_cast<char>(byte);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const text::Rune rune = text::DecodeRune(s);
    if (!rune.valid || rune.value == U'\u2028' || rune.value == U'\u2029') {
      appendUnicodeEscape(out, rune.value);
    } else {
      out.append(s.substr(0, rune.size));
    }
    s.remove_prefix(rune.size);
  }
  out += '"';
}

std::string Quote(std::string_view word) {
  std::string out = "\"";
  while (!word.empty()) {
    const text::Rune r = text::DecodeRune(word);
    if (!r.valid) {
      out += "\\x";
      text::AppendHexDigits(out, static_cast<unsigned char>(word[0]), 2);
      word.remove_prefix(1);
      continue;
    }
    const std::string_view raw = word.substr(0, r.size);
    word.remove_prefix(r.size);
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

std::string QuoteMessageText(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (const char* e = shortEscape(c)) {
      out += e;
      continue;
    }
    if (c < 0x20 || c >= 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace kelvo
