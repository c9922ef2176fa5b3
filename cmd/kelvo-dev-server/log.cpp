#include "cmd/kelvo-dev-server/log.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace kelvo::devserver {

namespace {

log::Level threshold = log::DEBUG;

void writeAll(std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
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
