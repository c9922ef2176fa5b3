#include "cmd/kelvo/message.h"

#include <cstdio>

namespace kelvo {
namespace {

// Double quotes, with quotes, backslashes and every byte outside printable ASCII escaped (octal
// for the bytes without a short escape), so the line stays one line whatever the data holds.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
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
      default:
        if (c < 0x20 || c >= 0x7f) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// The space depends on out, not on a particular field, so whichever field is set first starts the
// line without one.
void field(std::string& out, const char* name, const std::string& value) {
  if (!out.empty()) out += ' ';
  out += name;
  out += ':';
  out += value;
}

}  // namespace

std::string Message::String() const {
  std::string out;
  if (Sequence != 0) field(out, "sequence", std::to_string(Sequence));
  if (!Subject.empty()) field(out, "subject", quoted(Subject));
  if (!Data.empty()) field(out, "data", quoted(Data));
  if (Timestamp != 0) field(out, "timestamp", std::to_string(Timestamp));
  if (Redelivered) field(out, "redelivered", "true");
  return out;
}

}  // namespace kelvo
