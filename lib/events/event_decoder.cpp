// Messages are read with RapidJSON's event-by-event reader, so that the order of keys, repeated
// keys and the exact text of each number stay visible to the rules below.
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "lib/events/events.h"
#include "lib/text/ascii.h"
#include "lib/text/utf8.h"

namespace kelvo {
namespace {

// As deep as peers nest before they give up on a message.
constexpr int kMaxDepth = 10000;

// The code unit of a \uXXXX escape at the start of text, or -1.
int unicodeEscape(std::string_view text) {
  if (text.size() < 6 || text[0] != '\\' || text[1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const int digit = text::HexValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(int unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(int unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The end of the string that begins with the quote at start; escapes of surrogates that do not
// form a pair become \ufffd, which is how peers read them and which RapidJSON would refuse.
std::size_t fixString(std::string& text, std::size_t start) {
  std::size_t i = start + 1;
  while (i < text.size()) {
    if (text[i] == '"') return i + 1;
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    const std::string_view rest = std::string_view(text).substr(i);
    const int unit = unicodeEscape(rest);
    if (unit < 0) {
      i += 2;
    } else if (isHighSurrogate(unit) && isLowSurrogate(unicodeEscape(rest.substr(6)))) {
      i += 12;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      text.replace(i, 6, "\\ufffd");
      i += 6;
    } else {
      i += 6;
    }
  }
  return i;
}

// The end of the number that begins at start, or start when none does. A number with an
// exponent, or a huge one, is rewritten as a zero with an exponent of the same length: RapidJSON
// refuses those beyond the range of a double, while peers take them wherever a number may stand
// and no member takes a number with an exponent, so the meaning of the message is unchanged.
std::size_t fixNumber(std::string& text, std::size_t start) {
  const std::size_t n = text.size();
  std::size_t j = start;
  if (text[j] == '-') ++j;
  if (j < n && text[j] == '0') {
    ++j;
  } else if (j < n && text[j] >= '1' && text[j] <= '9') {
    while (j < n && text::IsDigit(text[j])) ++j;
  } else {
    return start;
  }
  const std::size_t integerLength = j - start;
  if (j + 1 < n && text[j] == '.' && text::IsDigit(text[j + 1])) {
    j += 2;
    while (j < n && text::IsDigit(text[j])) ++j;
  }
  bool exponent = false;
  if (j < n && (text[j] == 'e' || text[j] == 'E')) {
    std::size_t k = j + 1;
    if (k < n && (text[k] == '+' || text[k] == '-')) ++k;
    if (k < n && text::IsDigit(text[k])) {
      while (k < n && text::IsDigit(text[k])) ++k;
      j = k;
      exponent = true;
    }
  }
  if (exponent || integerLength > 300) {
    const std::size_t length = j - start;
    text.replace(start, length, "0e" + std::string(length - 2, '0'));
  }
  return j;
}

// Length and token kinds stay the same, so a message that is malformed stays malformed.
std::string prepareForReader(std::string_view data) {
  std::string text(data);
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      i = fixString(text, i);
    } else if (text[i] == '-' || text::IsDigit(text[i])) {
      const std::size_t end = fixNumber(text, i);
      i = end > i ? end : i + 1;
    } else {
      ++i;
    }
  }
  return text;
}

enum class Member { None, Command, Error, Success, ExitCode, Comment };

struct MemberName {
  std::string_view name;
  Member member;
};

// PID belongs to two parts at the same level, so no key selects it.
constexpr MemberName kMembers[] = {{"Command", Member::Command},
                                   {"Error", Member::Error},
                                   {"Success", Member::Success},
                                   {"ExitCode", Member::ExitCode},
                                   {"Comment", Member::Comment}};

Member selectMember(std::string_view key) {
  for (const auto& [name, member] : kMembers) {
    if (key == name) return member;
  }
  for (const auto& [name, member] : kMembers) {
    if (text::EqualSimpleFold(key, name)) return member;
  }
  return Member::None;
}

enum class ValueKind { Null, Bool, Number, String, Object, Array };

std::string_view kindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::Null:
      return "null";
    case ValueKind::Bool:
      return "boolean";
    case ValueKind::Number:
      return "number";
    case ValueKind::String:
      return "string";
    case ValueKind::Object:
      return "object";
    case ValueKind::Array:
      return "array";
  }
  return "value";
}

// A value as the reader reports it; text for strings and numbers only.
struct Value {
  ValueKind kind;
  std::string_view text = {};
  bool flag = false;
};

std::optional<std::int64_t> parseInteger(std::string_view text) {
  if (text.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Follows the reader through the message and fills the event; a handler that returns false
// stops the reader, with the reason in problem.
class EventHandler {
 public:
  AnyEvent event;
  std::string problem;

  bool Null() { return value({ValueKind::Null}); }
  bool Bool(bool b) { return value({ValueKind::Bool, {}, b}); }
  // Numbers arrive as text only (kParseNumbersAsStringsFlag); the typed ones are never called.
  bool Int(int) { return value({ValueKind::Number}); }
  bool Uint(unsigned) { return value({ValueKind::Number}); }
  bool Int64(std::int64_t) { return value({ValueKind::Number}); }
  bool Uint64(std::uint64_t) { return value({ValueKind::Number}); }
  bool Double(double) { return value({ValueKind::Number}); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return value({ValueKind::Number, {s, n}});
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return value({ValueKind::String, {s, n}});
  }
  bool StartObject() { return value({ValueKind::Object}) && open(); }
  bool StartArray() { return value({ValueKind::Array}) && open(); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ != 1) return true;
    member_ = selectMember({s, n});
    makePresent();
    return true;
  }

 private:
  bool open() {
    if (++depth_ <= kMaxDepth) return true;
    return fail("the message nests too deeply");
  }
  bool close() {
    --depth_;
    return true;
  }

  bool fail(std::string reason) {
    problem = std::move(reason);
    return false;
  }

  bool mismatch(const Value& v, std::string_view target) {
    return fail("cannot read a " + std::string(kindName(v.kind)) + " as " + std::string(target));
  }

  // Called before the value of a key is read, whatever it is.
  void makePresent() {
    switch (member_) {
      case Member::Command:
        if (!event.Started) event.Started.emplace();
        break;
      case Member::Error:
        if (!event.Error) event.Error.emplace();
        break;
      case Member::Success:
      case Member::ExitCode:
      case Member::Comment:
        if (!event.Terminated) event.Terminated.emplace();
        break;
      case Member::None:
        break;
    }
  }

  bool value(const Value& v) {
    if (depth_ == 0) {
      if (v.kind == ValueKind::Null || v.kind == ValueKind::Object) return true;
      return mismatch(v, "an event");
    }
    if (depth_ == 1) return memberValue(v);
    if (depth_ == 2 && member_ == Member::Command) return commandElement(v);
    return true;  // inside a value that is skipped
  }

  bool memberValue(const Value& v) {
    const bool null = v.kind == ValueKind::Null;
    switch (member_) {
      case Member::None:
        return true;
      case Member::Command:
        if (null) {
          event.Started->Command.reset();
        } else if (v.kind == ValueKind::Array) {
          event.Started->Command.emplace();
        } else {
          return mismatch(v, "Command");
        }
        return true;
      case Member::Error:
        if (!null) return mismatch(v, "Error");
        event.Error->Error.reset();
        return true;
      case Member::Success:
        if (!null && v.kind != ValueKind::Bool) return mismatch(v, "Success");
        event.Terminated->Success = v.flag;
        return true;
      case Member::ExitCode:
        return exitCode(v);
      case Member::Comment:
        if (!null && v.kind != ValueKind::String) return mismatch(v, "Comment");
        event.Terminated->Comment = text::ToValidUTF8(v.text);
        return true;
    }
    return true;
  }

  bool exitCode(const Value& v) {
    if (v.kind == ValueKind::Null) {
      event.Terminated->ExitCode = 0;
      return true;
    }
    if (v.kind != ValueKind::Number) return mismatch(v, "ExitCode");
    const auto n = parseInteger(v.text);
    if (!n) return fail("cannot read the number " + std::string(v.text) + " as ExitCode");
    event.Terminated->ExitCode = *n;
    return true;
  }

  bool commandElement(const Value& v) {
    if (v.kind != ValueKind::String && v.kind != ValueKind::Null) {
      return mismatch(v, "an element of Command");
    }
    event.Started->Command->push_back(text::ToValidUTF8(v.text));
    return true;
  }

  int depth_ = 0;  // containers open around the current point
  Member member_ = Member::None;
};

constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag |
                                 rapidjson::kParseStopWhenDoneFlag |
                                 rapidjson::kParseNumbersAsStringsFlag;

}  // namespace

std::expected<AnyEvent, Failure> Decode(std::string_view data) {
  const std::string text = prepareForReader(data);
  rapidjson::StringStream stream(text.c_str());
  EventHandler handler;
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kParseFlags>(stream, handler);
  if (result.IsError()) {
    if (!handler.problem.empty()) return std::unexpected(Failure::Plain(handler.problem));
    return std::unexpected(Failure::Plain(std::string(rapidjson::GetParseError_En(result.Code())) +
                                          " at offset " + std::to_string(result.Offset())));
  }
  // The reader stops at the end of the value, and would take a zero byte for the end of data.
  for (std::size_t i = stream.Tell(); i < text.size(); ++i) {
    if (!text::IsJSONSpace(text[i])) {
      return std::unexpected(Failure::Plain("data after the value at offset " + std::to_string(i)));
    }
  }
  return std::move(handler.event);
}

std::string AnyEvent::String() const {
  auto part = [](const void* address) -> std::string {
    if (address == nullptr) return "<nil>";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", address);
    return buf;
  };
  return "{" + part(Started ? &*Started : nullptr) + " " + part(Error ? &*Error : nullptr) + " " +
         part(Terminated ? &*Terminated : nullptr) + "}";
}

}  // namespace kelvo
