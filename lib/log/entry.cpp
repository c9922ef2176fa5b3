#include "lib/log/entry.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "lib/log/default.h"

namespace kelvo::log {

namespace {

// The calendar of `time` in the local zone; the C library honours TZ and daylight saving.
struct tm localCalendar(log::Time time) {
  const time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  struct tm calendar {};
  localtime_r(&seconds, &calendar);
  return calendar;
}

Entry newEntry(log::Level level, std::string message) {
  return Entry{.Time = std::chrono::system_clock::now(),
               .Category = DefaultCategory(),
               .Level = level,
               .Message = std::move(message),
               .Fields = {}};
}

}  // namespace

std::string Entry::Format(const char* layout) const {
  const struct tm calendar = localCalendar(Time);
  // strftime gives 0 both for a buffer too small and for an empty result: grow a few times.
  std::string text(64, '\0');
  for (int attempt = 0; attempt < 8; ++attempt, text.resize(text.size() * 4)) {
    if (const std::size_t length = strftime(text.data(), text.size(), layout, &calendar)) {
      text.resize(length);
      return text;
    }
  }
  return {};
}

std::string FormatRFC3339(log::Time time) {
  const struct tm calendar = localCalendar(time);
  char text[64];
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d",
                             calendar.tm_year + 1900, calendar.tm_mon + 1, calendar.tm_mday,
                             calendar.tm_hour, calendar.tm_min, calendar.tm_sec);
  const long offset = calendar.tm_gmtoff;
  if (offset == 0) {
    length += std::snprintf(text + length, sizeof text - length, "Z");
  } else {
    const long minutes = std::labs(offset) / 60;
    length += std::snprintf(text + length, sizeof text - length, "%c%02ld:%02ld",
                            offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return std::string(text, length);
}

Entry NewEntry(log::Level level, std::string_view message) {
  return newEntry(level, std::string(message));
}

Entry NewEntryf(log::Level level, std::string_view tmpl, std::span<const Value> args) {
  return newEntry(level, log::Format(tmpl, args));  // the message first, then the time
}

}  // namespace kelvo::log
