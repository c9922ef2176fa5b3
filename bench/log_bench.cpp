// One log line costs one buffer and one write: measure the formatting and the whole pipeline.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "lib/log/entry.h"
#include "lib/log/formatter.h"
#include "lib/log/logger.h"
#include "lib/log/writer.h"

namespace {

using namespace kelvo;

void BM_FormatText(benchmark::State& state) {
  auto entry = log::NewEntryf(log::DEBUG, "%s terminated: %v", "kelvo.cmd.0123456789", 42);
  entry.Fields = entry.With("attempt", 3).With("host", "build-7");
  for (auto _ : state) benchmark::DoNotOptimize(log::FormatText(entry));
}
BENCHMARK(BM_FormatText);

// The full path of a formatted shortcut-style call, into /dev/null.
void BM_LoggerToDevNull(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto stream = std::make_shared<log::DescriptorStream>(fd);
  const auto logger = log::NewLogger(log::NewLogWriter(log::DEBUG, stream, log::TextFormatter()));
  for (auto _ : state) logger.Infof("forwarded signal %s", "terminated");
  ::close(fd);
}
BENCHMARK(BM_LoggerToDevNull);

// Below the threshold the message is still built; only the write is saved.
void BM_LoggerBelowThreshold(benchmark::State& state) {
  auto stream = std::make_shared<log::DescriptorStream>(-1);
  const auto logger = log::NewLogger(log::NewLogWriter(log::WARNING, stream, log::TextFormatter()));
  for (auto _ : state) logger.Debugf("received message %v", "sequence:1");
}
BENCHMARK(BM_LoggerBelowThreshold);

}  // namespace
