// KELVO_LOG_LEVEL: the least severe level that kelvo, kelvo-events and kelvo-dev-server write.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "lib/base/failure.h"
#include "lib/log/level.h"

namespace kelvo {

// The threshold the variable's value names (debug, info, warning or error); nothing when it is
// unset or empty, so that each program keeps the lines it writes without it. Any other value is
// a failure that names it and the accepted ones.
[[nodiscard]] std::expected<std::optional<log::Level>, Failure> LogLevelOf(
    const std::optional<std::string>& value);

// Makes the process-wide logger drop the entries below `level` (standard error, the text format,
// as at start). For start-up, before any other thread logs.
void UseLogLevel(log::Level level);

}  // namespace kelvo
