/*
 * Turns a setting's text into a threshold and installs a default logger that applies it.
 */
#include "lib/log/log_level.h"

#include <array>
#include <string_view>
#include <utility>

#include "lib/log/default.h"
#include "lib/log/formatter.h"
#include "lib/log/writer.h"

namespace kelvo {

std::expected<std::optional<log::Level>, Failure> LogLevelOf(
    const std::optional<std::string>& value) {
  // This is success holding nothing, which callers must tell apart from the failure returned for
  // an unknown name.
  if (!value || value->empty()) return std::nullopt;
  // NOTICE sits between info and warning: "warning" drops it, "info" keeps it.
  static constexpr std::array<std::pair<std::string_view, log::Level>, 4> kNames = {{
      {"debug", log::DEBUG},
      {"info", log::INFO},
      {"warning", log::WARNING},
      {"error", log::ERROR},
  }};
  // The match is exact, so "Info" or "debug " with a trailing space is refused.
  for (const auto& [name, level] : kNames) {
    if (*value == name) return level;
  }
  return std::unexpected(Failure::Plain("unknown KELVO_LOG_LEVEL " + Quote(*value) +
                                        " (want debug, info, warning or error)"));
}

void UseLogLevel(log::Level level) {
  // The level is enforced in the LogWriter, since the Logger in front passes every entry on.
  log::SetDefaultLogger(
      log::NewLogger(log::NewLogWriter(level, log::StandardError(), log::TextFormatter())));
}

}  // namespace kelvo
