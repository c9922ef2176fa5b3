// Failures are read from a plain JSON reading of the bytes: the strict decoder refuses an error
// event with members, and reads none of them.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "lib/events/events.h"

namespace kelvo {
namespace {

using Json = rapidjson::Value;

const Json* member(const Json* object, const char* name) {
  if (object == nullptr || !object->IsObject()) return nullptr;
  auto it = object->FindMember(name);
  return it == object->MemberEnd() ? nullptr : &it->value;
}

std::optional<std::string> text(const Json* object, const char* name) {
  const Json* v = member(object, name);
  if (v == nullptr || !v->IsString()) return std::nullopt;
  return std::string(v->GetString(), v->GetStringLength());
}

std::optional<std::int64_t> integer(const Json* object, const char* name) {
  const Json* v = member(object, name);
  if (v == nullptr || !v->IsInt64()) return std::nullopt;
  return v->GetInt64();
}

std::string compact(const Json& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// kelvo's failures travel as their members only; the text is made again where they allow it.
std::string errorText(const Json& e) {
  if (e.IsNull() || (e.IsObject() && e.MemberCount() == 0)) return {};
  const auto err = integer(&e, "Err");
  if (auto op = text(&e, "Op"), path = text(&e, "Path"); op && path && err) {
    return Failure::Path(*op, *path, int(*err)).String();
  }
  if (auto syscall = text(&e, "Syscall"); syscall && err) {
    return Failure::Syscall(*syscall, int(*err)).String();
  }
  if (member(&e, "Stderr") != nullptr) {
    return "the job failed (an exit status other than 0, or a signal)";
  }
  return compact(e);
}

}  // namespace

std::optional<std::string> ErrorEventText(std::string_view data) {
  rapidjson::Document doc;
  doc.Parse(data.data(), data.size());
  if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
  const Json* e = member(&doc, "Error");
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
