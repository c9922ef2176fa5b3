// Event bytes are made and read once per run and per delivered message; keep both cheap.
#include <benchmark/benchmark.h>

#include "lib/events/events.h"

namespace {

using namespace kelvo;

void BM_EncodeStarted(benchmark::State& state) {
  // Built once outside the loop, so that only Encode is timed.
  const Event event = StartedEvent{std::vector<std::string>{"/usr/bin/make", "all", "-j8"}, 4242};
  for (auto _ : state) benchmark::DoNotOptimize(Encode(event));
}
BENCHMARK(BM_EncodeStarted);

void BM_EncodeTerminated(benchmark::State& state) {
  const Event event = TerminatedEvent{4242, true, 0, "exit status 0"};
  for (auto _ : state) benchmark::DoNotOptimize(Encode(event));
}
BENCHMARK(BM_EncodeTerminated);

void BM_DecodeTerminated(benchmark::State& state) {
  // The same field values as the event in BM_EncodeTerminated, so the two cover both directions.
  const std::string data = R"({"PID":4242,"Success":true,"ExitCode":0,"Comment":"exit status 0"})";
  for (auto _ : state) benchmark::DoNotOptimize(Decode(data));
}
BENCHMARK(BM_DecodeTerminated);

void BM_DecodeStartedLongCommand(benchmark::State& state) {
  std::string data = R"({"Command":[)";
  // 200 arguments of 40 equal letters, running a to z and round again; all but the first are
  // preceded by a comma. With the text around them the event is 8624 bytes.
  for (int i = 0; i < 200; ++i) data += (i ? ",\"" : "\"") + std::string(40, 'a' + i % 26) + "\"";
  data += R"(],"PID":4242})";
  for (auto _ : state) benchmark::DoNotOptimize(Decode(data));
  // The iteration count is final only after the loop.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_DecodeStartedLongCommand);

}  // namespace
