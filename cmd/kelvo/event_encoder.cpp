// The bytes of each event are fixed for every peer, so they are written by hand.
#include <charconv>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "cmd/kelvo/events.h"
#include "lib/text/hex.h"
#include "lib/text/utf8.h"

namespace kelvo {
namespace {

void appendInt(std::string& out, std::int64_t n) {
  // The longest value, -9223372036854775808, takes 20 characters. to_chars writes no final zero,
  // so end marks where the text stops.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;  // 24 bytes always hold an int64
  out.append(buf, end);
}

void appendUnicodeEscape(std::string& out, char32_t c) {
  out += "\\u";
  text::AppendHexDigits(out, c, 4);
}

// Besides the JSON escapes, <, > and & are escaped so the text is safe inside HTML, and
// U+2028 and U+2029 so it is safe inside JavaScript source.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const auto byte = static_cast<unsigned char>(s[0]);
    if (byte < 0x80) {
      switch (byte) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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

void appendKey(std::string& out, std::string_view name) {
  appendString(out, name);
  out += ':';
}

// Declared ahead because appendMember and appendFailure call each other: a member of a failure may
// itself be a failure, written as a nested object.
void appendFailure(std::string& out, const Failure& failure);

void appendMember(std::string& out, const FailureMember& member) {
  appendKey(out, member.name);
  std::visit(
      [&out](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendString(out, value);
        } else if constexpr (std::is_same_v<T, ErrnoValue>) {
          appendInt(out, value.value);
        } else if constexpr (std::is_same_v<T, Failure>) {
          appendFailure(out, value);
        } else {
          static_assert(std::is_same_v<T, NullBytes>);
          out += "null";
        }
      },
      member.value);
}

// A bare error number is a number; every other kind is the object of its public members.
void appendFailure(std::string& out, const Failure& failure) {
  const auto members = failure.Members();
  // The number is used only when there are no members; with neither, the result is {}.
  if (members.empty()) {
    if (auto number = failure.errnoValue()) {
      appendInt(out, *number);
      return;
    }
  }
  out += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    appendMember(out, members[i]);
  }
  out += '}';
}

void append(std::string& out, const StartedEvent& event) {
  appendKey(out, "Command");
  if (event.Command) {
    out += '[';
    for (std::size_t i = 0; i < event.Command->size(); ++i) {
      if (i > 0) out += ',';
      appendString(out, (*event.Command)[i]);
    }
    out += ']';
  } else {
    out += "null";
  }
  out += ',';
  appendKey(out, "PID");
  appendInt(out, event.PID);
}

void append(std::string& out, const ErrorEvent& event) {
  appendKey(out, "Error");
  // The key is written even without a failure, since the decoder recognises the event by its key
  // and not by the value.
  if (event.Error) {
    appendFailure(out, *event.Error);
  } else {
    out += "null";
  }
}

void append(std::string& out, const TerminatedEvent& event) {
  appendKey(out, "PID");
  appendInt(out, event.PID);
  out += ',';
  appendKey(out, "Success");
  out += event.Success ? "true" : "false";
  out += ',';
  appendKey(out, "ExitCode");
  appendInt(out, event.ExitCode);
  out += ',';
  appendKey(out, "Comment");
  appendString(out, event.Comment);
}

}  // namespace

std::expected<std::string, Failure> Encode(const Event& event) {
  std::string out = "{";
  // The overload of append is picked by the type the variant holds, so a new kind of event needs
  // its own or this does not compile.
  std::visit([&out](const auto& record) { append(out, record); }, event);
  out += '}';
  return out;
}

}  // namespace kelvo
