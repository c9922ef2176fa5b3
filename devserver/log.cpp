#include "devserver/log.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace kelvo::devserver {

void LogRaw(std::string_view line) {
  std::string out(line);
  out += '\n';
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Log(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string line(stamp);
  line += ' ';
  line += text;
  LogRaw(line);
}

}  // namespace kelvo::devserver
