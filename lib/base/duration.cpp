#include "lib/base/duration.h"

#include <cstdint>

namespace kelvo {
namespace {

constexpr std::int64_t kDay = 86400;
// Far beyond any wait, and far from the clocks' limits when added to or taken from now.
constexpr std::int64_t kMaxSeconds = 36500 * kDay;

std::optional<std::int64_t> unitSeconds(char unit) {
  switch (unit) {
    case 'd':
      return kDay;
    case 'h':
      return 3600;
    case 'm':
      return 60;
    case 's':
      return 1;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::chrono::seconds> ParseDuration(std::string_view text) {
  std::int64_t total = 0;
  std::size_t i = 0;
  if (text.empty()) return std::nullopt;
  while (i < text.size()) {
    std::int64_t number = 0;
    const std::size_t digitsFrom = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      number = number * 10 + (text[i] - '0');
      if (number > kMaxSeconds) return std::nullopt;
    }
    if (i == digitsFrom || i == text.size()) return std::nullopt;
    const auto unit = unitSeconds(text[i++]);
    if (!unit || number > (kMaxSeconds - total) / *unit) return std::nullopt;
    total += number * *unit;
  }
  if (total == 0) return std::nullopt;
  return std::chrono::seconds(total);
}

std::string DurationText(std::chrono::seconds duration) {
  std::int64_t left = duration.count();
  if (left <= 0) return "0s";
  std::string text;
  for (char unit : {'d', 'h', 'm', 's'}) {
    const std::int64_t size = *unitSeconds(unit);
    if (left >= size) {
      text += std::to_string(left / size) + unit;
      left %= size;
    }
  }
  return text;
}

std::expected<std::optional<std::chrono::seconds>, Failure> DurationSetting(const Environment& env,
                                                                            std::string_view name) {
  const auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  if (auto duration = ParseDuration(*value)) return duration;
  return std::unexpected(Failure::Plain("invalid " + std::string(name) + " " + Quote(*value) +
                                        " (want a duration such as 90s, 15m, 2h, 1h30m or 7d)"));
}

}  // namespace kelvo
