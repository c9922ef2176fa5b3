/*
 * Names levels by using their number as an index into one table; for a number past its end, Name
 * returns nothing and String throws.
 */
#include "lib/log/level.h"

#include <array>
#include <stdexcept>

namespace kelvo::log {

namespace {
// The order must follow the constants: ERROR is 4, so names[4].
constexpr std::array<std::string_view, 6> names = {"DEBUG",   "INFO",  "NOTICE",
                                                   "WARNING", "ERROR", "CRITICAL"};
}

std::optional<std::string_view> Level::Name() const {
  if (value_ >= names.size()) return std::nullopt;
  return names[value_];
}

std::string Level::String() const {
  if (auto name = Name()) return std::string(*name);
  throw std::logic_error(std::string(unknownLevelText));
}

}  // namespace kelvo::log
