// The bytes of each event are fixed for every peer, so they are written by hand.
#include <charconv>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "lib/events/events.h"
#include "lib/text/escape.h"

namespace kelvo {
namespace {

void appendInt(std::string& out, std::int64_t n) {
  char buf[24];
  // 24 bytes always hold an int64, so the conversion cannot run out of room.
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

void appendKey(std::string& out, std::string_view name) {
  AppendJSONString(out, name);
  out += ':';
}

void appendFailure(std::string& out, const Failure& failure);

void appendMember(std::string& out, const FailureMember& member) {
  appendKey(out, member.name);
  std::visit(
      [&out](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJSONString(out, value);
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
      AppendJSONString(out, (*event.Command)[i]);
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
  AppendJSONString(out, event.Comment);
}

}  // namespace

std::expected<std::string, Failure> Encode(const Event& event) {
  std::string out = "{";
  std::visit([&out](const auto& record) { append(out, record); }, event);
  out += '}';
  return out;
}

}  // namespace kelvo
