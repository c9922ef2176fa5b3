// Durations as Go and systemd users write them ("90s", "15m", "2h", "1h30m", "7d"), for the
// settings that kelvo and kelvo-events read from the environment. Here rather than in lib/text:
// a malformed value is refused with a Failure that names its variable, and both programs must
// refuse it with the same text.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/environment.h"
#include "lib/base/failure.h"

namespace kelvo {

// One or more whole numbers, each followed by its unit (d, h, m or s), adding up to more than
// zero and to at most 36500 days; nullopt for any other text (spaces, signs, fractions, upper
// case, other units).
std::optional<std::chrono::seconds> ParseDuration(std::string_view text);

// The shortest form, largest unit first: "2h", "1h30m", "7d", "1m30s".
std::string DurationText(std::chrono::seconds duration);

// The duration in the variable `name`; nullopt when it is unset or empty, a failure naming the
// variable and its value when it is malformed.
[[nodiscard]] std::expected<std::optional<std::chrono::seconds>, Failure> DurationSetting(
    const Environment& env, std::string_view name);

}  // namespace kelvo
