/*
 * Expands a printf-style template in one pass from left to right. Literal text is copied, and each
 * verb hands the next value to Value::AppendTo, which writes either its text or a marker.
 */
#include "lib/log/format.h"

#include "lib/text/utf8.h"

namespace kelvo::log {

namespace {

void appendExtra(std::string& out, std::span<const Value> extra) {
  out += "%!(EXTRA ";
  for (std::size_t i = 0; i < extra.size(); ++i) {
    if (i > 0) out += ", ";
    extra[i].AppendDescribed(out);
  }
  out += ')';
}

}  // namespace

std::string Format(std::string_view tmpl, std::span<const Value> args) {
  std::string out;
  // Only a size guess: a longer result still grows the string.
  out.reserve(tmpl.size() + 16 * args.size());
  std::size_t next = 0;
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    std::size_t percent = tmpl.find('%', pos);
    if (percent == std::string_view::npos) {
      out.append(tmpl.substr(pos));
      break;
    }
    out.append(tmpl.substr(pos, percent - pos));
    if (percent + 1 == tmpl.size()) {
      out += "%!(NOVERB)";
      pos = tmpl.size();
      break;
    }
    // A marker keeps a whole character as its verb.
    std::size_t length = text::SequenceLength(static_cast<unsigned char>(tmpl[percent + 1]));
    // substr stops at the template's end, so a character cut short there yields a shorter verb.
    std::string_view verb = tmpl.substr(percent + 1, length);
    pos = percent + 1 + verb.size();
    // Tested before the values, so "%%" uses none up: "%d%%" with 5 gives "5%".
    if (verb == "%") {
      out += '%';
    } else if (next < args.size()) {
      args[next++].AppendTo(out, verb);
    } else {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    }
  }
  // "a %d" with 1 and 2 ends as "a 1%!(EXTRA int=2)".
  if (next < args.size()) appendExtra(out, args.subspan(next));
  return out;
}

}  // namespace kelvo::log
