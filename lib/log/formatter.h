// Formatters turn an entry into the bytes of its line.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "lib/base/failure.h"
#include "lib/log/entry.h"

namespace kelvo::log {

class Formatter {
 public:
  virtual ~Formatter() = default;
  [[nodiscard]] virtual std::expected<std::string, Failure> Format(const Entry& entry) const = 0;
};

// A formatter made from a plain function.
class FormatterFunc final : public Formatter {
 public:
  using Function = std::function<std::expected<std::string, Failure>(const Entry&)>;

  explicit FormatterFunc(Function function) : function_(std::move(function)) {}
  [[nodiscard]] std::expected<std::string, Failure> Format(const Entry& entry) const override {
    return function_(entry);
  }

 private:
  Function function_;
};

// The standard line, built in one buffer of its own:
//   2019-07-04T09:15:02+02:00 kelvo [DEBUG]: starting forwarding signals attempt=3
// the time (FormatRFC3339), the category, the level's name in brackets, ": ", the message, then
// " name=value" for each field, newest first (values in their %v form), and a line feed. Nothing
// is quoted or escaped. A level outside the six is written as
// %!s(PANIC=String method: unknown log level); the line is written all the same.
[[nodiscard]] std::expected<std::string, Failure> FormatText(const Entry& entry);

// A FormatterFunc over FormatText. Built on first use, so it is ready for any static initialiser
// of the program; never destroyed, so threads may format while the process exits.
const std::shared_ptr<const Formatter>& TextFormatter();

}  // namespace kelvo::log
