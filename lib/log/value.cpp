/*
 * Stores a value as a kind and a matching payload, and renders it for a verb. AppendTo chooses by
 * verb; appendTextForm handles the kinds that have a text form, appendDefault adds the remaining
 * kinds, and appendBad wraps the default form in a marker when verb and kind do not fit. Output is
 * appended to the caller's string.
 */
#include "lib/log/value.h"

#include <charconv>
#include <exception>

namespace kelvo::log {

namespace {

template <class T>
void appendNumber(std::string& out, T number) {
  char digits[32];
  auto result = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, result.ptr);
}

void appendHex(std::string& out, const void* pointer) {
  // Two hex digits for each byte of a pointer; no room for a terminator is needed, since append
  // takes the end from result.ptr.
  char digits[2 * sizeof(void*)];
  auto result =
      std::to_chars(digits, digits + sizeof digits, reinterpret_cast<std::uintptr_t>(pointer), 16);
  out += "0x";
  out.append(digits, result.ptr);
}

void appendPanic(std::string& out, std::string_view verb, std::string_view what) {
  out += "%!";
  out += verb;
  out += "(PANIC=String method: ";
  out += what;
  out += ')';
}

// The kind's name in a marker, as in %!d(string=x).
std::string_view kindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Absent:
      return "<nil>";
    case Value::Kind::Text:
      return "string";
    case Value::Kind::Int:
      return "int";
    case Value::Kind::Uint:
      return "uint";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Float:
      return "float64";
    case Value::Kind::Pointer:
      return "pointer";
    case Value::Kind::Level:
      return "level";
    case Value::Kind::Object:
      return "object";
  }
  return "?";
}

}  // namespace

Value::Value(std::string text) {
  // The characters sit in a heap string kept alive by owner_, so the payload's pointer does not
  // depend on where the Value itself lies, as it would with a short string stored inline.
  auto held = std::make_shared<const std::string>(std::move(text));
  kind_ = Kind::Text;
  payload_.text = {held->data(), held->size()};
  owner_ = std::move(held);
}

// Sets no owner, so the caller's characters must outlive the value.
Value Value::borrowedText(std::string_view text) {
  Value value;
  value.kind_ = Kind::Text;
  value.payload_.text = {text.data(), text.size()};
  return value;
}

// Texts, levels and text-form objects: the kinds that %s renders.
bool Value::appendTextForm(std::string& out, std::string_view verb) const {
  switch (kind_) {
    case Kind::Text:
      out += text();
      return true;
    case Kind::Level:
      if (auto name = log::Level(payload_.level).Name()) {
        out += *name;
      } else {
        appendPanic(out, verb, unknownLevelText);
      }
      return true;
    case Kind::Object:
      try {
        // If the renderer throws, nothing has been added to out yet, so the marker directly
        // follows the earlier text.
        out += payload_.object.renderer(payload_.object.object);
      } catch (const std::exception& failure) {
        appendPanic(out, verb, failure.what());
      } catch (...) {
        appendPanic(out, verb, "unknown exception");
      }
      // True even after a failure, because the marker already stands for the value; false would
      // make %s add a second one.
      return true;
    default:
      return false;
  }
}

void Value::appendDefault(std::string& out) const {
  // The verb is fixed as "v", so a throwing object under %d gives "%!d(object=%!v(PANIC=String
  // method: ...))".
  if (appendTextForm(out, "v")) return;
  switch (kind_) {
    case Kind::Absent:
      out += "<nil>";
      break;
    case Kind::Int:
      appendNumber(out, payload_.i);
      break;
    case Kind::Uint:
      appendNumber(out, payload_.u);
      break;
    case Kind::Bool:
      out += payload_.b ? "true" : "false";
      break;
    case Kind::Float:
      payload_.real.write(out, payload_.real.number);
      break;
    case Kind::Pointer:
      appendHex(out, payload_.p);
      break;
    default:
      break;
  }
}

void Value::AppendDescribed(std::string& out) const {
  // Absent has no separate value to show, so %d gives "%!d(<nil>)" rather than a name and "=".
  if (kind_ == Kind::Absent) {
    out += "<nil>";
    return;
  }
  out += kindName(kind_);
  out += '=';
  appendDefault(out);
}

void Value::appendBad(std::string& out, std::string_view verb) const {
  out += "%!";
  out += verb;
  out += '(';
  AppendDescribed(out);
  out += ')';
}

void Value::AppendTo(std::string& out, std::string_view verb) const {
  // A verb that is empty or longer than one byte becomes '\0' and falls to the default case, which
  // still prints it whole in the marker.
  switch (verb.size() == 1 ? verb[0] : '\0') {
    case 'v':
      appendDefault(out);
      return;
    case 's':
      if (!appendTextForm(out, verb)) appendBad(out, verb);
      return;
    case 'd':
      if (kind_ == Kind::Int || kind_ == Kind::Uint) {
        appendDefault(out);
      } else if (kind_ == Kind::Level) {
        // Writes the number without looking up a name, so a level outside the six works too: Level
        // 9 gives "9".
        appendNumber(out, payload_.level);
      } else {
        appendBad(out, verb);
      }
      return;
    default:
      appendBad(out, verb);
  }
}

std::string Value::String() const {
  std::string out;
  appendDefault(out);
  return out;
}

}  // namespace kelvo::log
