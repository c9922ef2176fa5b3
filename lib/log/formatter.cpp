/*
 * Renders an entry by appending each part to a single string, and turns running out of memory on
 * the way into a returned failure.
 */
#include "lib/log/formatter.h"

#include <new>

namespace kelvo::log {

namespace {

std::string formatLine(const Entry& entry) {
  std::string line = FormatRFC3339(entry.Time);
  // Fields are not counted here, so long ones still make the string grow.
  line.reserve(line.size() + entry.Category.size() + entry.Message.size() + 64);
  line += ' ';
  line += entry.Category;
  line += " [";
  // Going through Value writes a marker for an unknown level, where Level::String() would throw a
  // std::logic_error that FormatText does not catch.
  Value(entry.Level).AppendTo(line, "s");
  line += "]: ";
  line += entry.Message;
  entry.ForEach([&line](const std::string& name, const Value& value) {
    line += ' ';
    line += name;
    line += '=';
    value.AppendTo(line, "v");
    return true;
  });
  line += '\n';
  return line;
}

}  // namespace

std::expected<std::string, Failure> FormatText(const Entry& entry) {
  try {
    return formatLine(entry);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Failure::Plain("out of memory while formatting a log line"));
  }
}

const std::shared_ptr<const Formatter>& TextFormatter() {
  static const auto* const formatter =
      new std::shared_ptr<const Formatter>(std::make_shared<const FormatterFunc>(FormatText));
  return *formatter;
}

}  // namespace kelvo::log
