#include "lib/events/message.h"

#include "lib/text/escape.h"

namespace kelvo {
namespace {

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
  if (!Subject.empty()) field(out, "subject", QuoteMessageText(Subject));
  if (!Data.empty()) field(out, "data", QuoteMessageText(Data));
  if (Timestamp != 0) field(out, "timestamp", std::to_string(Timestamp));
  if (Redelivered) field(out, "redelivered", "true");
  return out;
}

}  // namespace kelvo
