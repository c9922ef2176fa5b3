// The severity scale of log entries.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::log {

// An entry's severity: a larger number is more severe, compared as unsigned values.
class Level {
 public:
  constexpr Level() = default;
  constexpr explicit Level(std::uint8_t value) : value_(value) {}

  constexpr std::uint8_t value() const { return value_; }

  // The level's name. Calling it on a value outside the six levels is a programming error: it
  // throws std::logic_error("unknown log level").
  std::string String() const;

  // The level's name, or nothing for a value outside the six levels.
  std::optional<std::string_view> Name() const;

  friend constexpr auto operator<=>(Level, Level) = default;

 private:
  std::uint8_t value_ = 0;
};

inline constexpr Level DEBUG{0};
inline constexpr Level INFO{1};
inline constexpr Level NOTICE{2};
inline constexpr Level WARNING{3};
inline constexpr Level ERROR{4};
inline constexpr Level CRITICAL{5};

// The text of the fault raised for a level outside the six.
inline constexpr std::string_view unknownLevelText = "unknown log level";

}  // namespace kelvo::log
