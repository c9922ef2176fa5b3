// Failures are read from a plain JSON reading of the bytes: the strict decoder refuses an error
// event with members, and reads none of them.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "lib/events/events.h"
#include "lib/events/json_read.h"

namespace kelvo {
namespace {

using json::Integer;
using json::Json;
using json::Member;
using json::Text;

std::string compact(const Json& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// kelvo's failures travel as their members only; the text is made again where they allow it.
std::string errorText(const Json& e) {
  if (e.IsNull() || (e.IsObject() && e.MemberCount() == 0)) return {};
  const auto err = Integer(&e, "Err");
  if (auto op = Text(&e, "Op"), path = Text(&e, "Path"); op && path && err) {
    return Failure::Path(*op, *path, int(*err)).String();
  }
  if (auto syscall = Text(&e, "Syscall"); syscall && err) {
    return Failure::Syscall(*syscall, int(*err)).String();
  }
  if (Member(&e, "Stderr") != nullptr) {
    return "the job failed (an exit status other than 0, or a signal)";
  }
  return compact(e);
}

}  // namespace

std::optional<std::string> ErrorEventText(std::string_view data) {
  rapidjson::Document doc;
  doc.Parse(data.data(), data.size());
  if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
  const Json* e = Member(&doc, "Error");
  if (e == nullptr) return std::nullopt;
  return errorText(*e);
}

std::optional<std::string> FailureIn(std::string_view data) {
  auto event = Decode(data);
  if (event && event->Terminated) {
    const TerminatedEvent& t = *event->Terminated;
    if (t.Success) return std::nullopt;
    if (!t.Comment.empty()) return t.Comment;
    // An exit code of 0 is also what an end without one reads as.
    if (t.ExitCode == 0) return "failure without details";
    return "exit code " + std::to_string(t.ExitCode);
  }
  if (event && event->Started) return std::nullopt;
  auto error = ErrorEventText(data);
  if (!error) return std::nullopt;
  return error->empty() ? "error without details" : *error;
}

}  // namespace kelvo
