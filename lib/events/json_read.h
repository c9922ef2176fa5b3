// The plain JSON reading of an event's bytes, beside the strict decoder: for what the decoder
// does not read (the PID, an error's members). Absent, or of another type, reads as nothing.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kelvo::json {

using Json = rapidjson::Value;

inline const Json* Member(const Json* object, const char* name) {
  if (object == nullptr || !object->IsObject()) return nullptr;
  auto it = object->FindMember(name);
  return it == object->MemberEnd() ? nullptr : &it->value;
}

inline std::optional<std::string> Text(const Json* object, const char* name) {
  const Json* v = Member(object, name);
  if (v == nullptr || !v->IsString()) return std::nullopt;
  return std::string(v->GetString(), v->GetStringLength());
}

inline std::optional<std::int64_t> Integer(const Json* object, const char* name) {
  const Json* v = Member(object, name);
  if (v == nullptr || !v->IsInt64()) return std::nullopt;
  return v->GetInt64();
}

}  // namespace kelvo::json
