#include "cmd/kelvo-dev-server/log.h"

#include <ctime>
#include <string>

#include "lib/log/writer.h"

namespace kelvo::devserver {

namespace {

log::Level threshold = log::DEBUG;

// Whole lines through the process's standard error stream, so that the handlers' threads never
// mix their lines; a line that cannot be written is dropped, as nobody would read about it.
void writeAll(std::string_view bytes) {
  IgnoreError(log::StandardError()->Write(bytes));
}

// The local time of `now` as the lines show it. A line is written before most answers: the
// time is formatted once a second (per thread, so without a lock), not for every line.
std::string_view stamp(std::time_t now) {
  thread_local std::time_t formattedAt = -1;
  thread_local char text[32];
  thread_local size_t length = 0;
  if (now != formattedAt) {
    std::tm local{};
    localtime_r(&now, &local);
    length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    formattedAt = now;
  }
  return {text, length};
}

}  // namespace

void SetLogThreshold(log::Level level) {
  threshold = level;
}

void LogRaw(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out += line;
  out += '\n';
  writeAll(out);
}

void Log(log::Level level, std::string_view text) {
  if (level < threshold) return;
  const std::string_view time = stamp(std::time(nullptr));
  std::string line;
  line.reserve(time.size() + text.size() + 2);
  line += time;
  line += ' ';
  line += text;
  line += '\n';
  writeAll(line);
}

}  // namespace kelvo::devserver
