// The dev server writes one line before it answers a connect, a subscription, its close and a
// connection close: what the line costs, into a file as the tests' servers have it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>

#include "cmd/kelvo-dev-server/log.h"

namespace {

void BM_DevServerLogLine(benchmark::State& state) {
  std::FILE* sink = std::tmpfile();
  const int saved = dup(STDERR_FILENO);
  dup2(fileno(sink), STDERR_FILENO);
  for (auto _ : state)
    kelvo::devserver::Log(kelvo::log::INFO, "connected client \"bench-0123456789\"");
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::fclose(sink);
}
BENCHMARK(BM_DevServerLogLine);

}  // namespace
