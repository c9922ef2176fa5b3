// Feeds arbitrary words to the quoting of a command word. The quoted form must be one line of
// printable text between double quotes, and reading its escapes back must give the word's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/failure.h"
#include "lib/text/utf8.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::optional<std::uint32_t> hex(std::string_view digits) {
  std::uint32_t v = 0;
  for (char c : digits) {
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// The reading of the escapes that a user of the text would do; nothing for a malformed form.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  while (!q.empty()) {
    const char c = q.front();
    q.remove_prefix(1);
    if (c == '"') return std::nullopt;  // an unescaped quote inside
    if (c != '\\') {
      out += c;
      continue;
    }
    if (q.empty()) return std::nullopt;
    const char e = q.front();
    q.remove_prefix(1);
    static constexpr std::string_view kNamed = "abfnrtv", kBytes = "\a\b\f\n\r\t\v";
    if (auto at = kNamed.find(e); at != std::string_view::npos) {
      out += kBytes[at];
    } else if (e == '"' || e == '\\') {
      out += e;
    } else {
      const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
      if (digits == 0 || q.size() < digits) return std::nullopt;
      auto v = hex(q.substr(0, digits));
      q.remove_prefix(digits);
      if (!v) return std::nullopt;
      if (e == 'x') {
        out += static_cast<char>(*v);
      } else {
        appendUTF8(out, *v);
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view word(reinterpret_cast<const char*>(data), size);
  const std::string quoted = kelvo::Quote(word);
  // Printable: valid UTF-8 and no control byte, so it cannot break or recolour a log line.
  for (std::string_view rest = quoted; !rest.empty();) {
    const kelvo::text::Rune r = kelvo::text::DecodeRune(rest);
    check(r.valid && r.value >= 0x20 && r.value != 0x7f);
    rest.remove_prefix(r.size);
  }
  const auto back = unquote(quoted);
  check(back.has_value() && *back == word);
  return 0;
}
