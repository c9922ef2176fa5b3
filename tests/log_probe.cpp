// A program that logs through the process-wide pipeline, for the logging tests to run as a child.
// Modes (the first argument):
// - at MILLISECONDS MESSAGE: a DEBUG entry made at that Unix time;
// - hello: Debug("hello");
// - formatter-failure: a formatter failing with "X" for one entry, then a normal one;
// - stream-failure: a writer whose stream cannot be written;
// - closed-stderr: the default pipeline with standard error closed;
// - threads THREADS LINES: every thread logs LINES long lines at once.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/log/default.h"
#include "lib/log/formatter.h"
#include "lib/log/writer.h"

namespace {

using namespace kelvo::log;
using kelvo::Failure;

// Logging from a static initialiser works: the pipeline is built before any of them runs.
[[maybe_unused]] const bool loggedEarly = [] {
  if (const char* early = std::getenv("LOG_PROBE_EARLY")) Debug(early);
  return true;
}();

int at(const char* milliseconds, const char* message) {
  Entry entry = NewEntry(DEBUG, message);
  entry.Time = Time(std::chrono::milliseconds(std::atoll(milliseconds)));
  DefaultLogger().Log(entry);
  return 0;
}

int formatterFailure() {
  auto formatter = std::make_shared<FormatterFunc>(
      [](const Entry& entry) -> std::expected<std::string, Failure> {
        if (entry.Message == "fail") return std::unexpected(Failure::Plain("X"));
        return FormatText(entry);
      });
  SetDefaultLogger(NewLogger(NewLogWriter(DEBUG, StandardError(), formatter)));
  Infof("%s", "fail");
  Infof("%s", "next");
  return 0;
}

int streamFailure() {
  const int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto stream = std::make_shared<DescriptorStream>(readOnly);
  SetDefaultLogger(NewLogger(NewLogWriter(DEBUG, stream, TextFormatter())));
  Debug("lost");
  Debug("lost too");
  close(readOnly);
  return 0;
}

// Neither the lines nor the reports of their failure can be written anywhere.
int closedStandardError() {
  close(STDERR_FILENO);
  Debug("lost");
  Warningf("%s", "lost too");
  return 0;
}

int threads(int count, int lines) {
  const std::string padding(6000, 'x');  // longer than the pipe's atomic write size
  std::vector<std::jthread> running;
  for (int t = 0; t < count; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < lines; ++i) Noticef("thread %d line %d %s end", t, i, padding);
    });
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "hello";
  if (mode == "at" && argc == 4) return at(argv[2], argv[3]);
  if (mode == "hello") return Debug("hello"), 0;
  if (mode == "formatter-failure") return formatterFailure();
  if (mode == "stream-failure") return streamFailure();
  if (mode == "closed-stderr") return closedStandardError();
  if (mode == "threads" && argc == 4) return threads(std::atoi(argv[2]), std::atoi(argv[3]));
  return 2;
}
