// What wrapping a job costs: a whole kelvo run of /bin/true (connect, two acknowledged events,
// close) against a local nats-server and kelvo-dev-server, beside /bin/true alone. Each run is
// waited for without polling; the peak resident size of one more run is reported as max_rss_kb.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <cstdlib>

#include "bench/timed_run.h"
#include "tests/support/kelvo_runner.h"
#include "tests/support/servers.h"

namespace {

using namespace kelvo::test;

void runOrFail(benchmark::State& state, const ProcessOptions& options) {
  auto r = kelvo::bench::RunTimed(options.args, options.env);
  if (!r || !WIFEXITED(r->status) || WEXITSTATUS(r->status) != 0) {
    state.SkipWithError("the run failed");
  }
}

void reportMaxRSS(benchmark::State& state, const ProcessOptions& options) {
  state.counters["max_rss_kb"] = double(kelvo::bench::PeakRssKb(options.args, options.env));
}

void BM_BareTrue(benchmark::State& state) {
  for (auto _ : state) runOrFail(state, Program({"/bin/true"}));
}
BENCHMARK(BM_BareTrue)->Unit(benchmark::kMillisecond);

void BM_KelvoTrue(benchmark::State& state) {
  auto server = StreamingServer::Start();
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  const auto options = Program(KelvoArgs(**server, {"-S", "bench.true", "--", "/bin/true"}));
  for (auto _ : state) runOrFail(state, options);
  reportMaxRSS(state, options);
}
BENCHMARK(BM_KelvoTrue)->Unit(benchmark::kMillisecond);

// A gate that is already open by the time the subscription is made: a durable holding one
// unseen success replays it at once.
void BM_KelvoGatedTrue(benchmark::State& state) {
  auto server = StreamingServer::Start();
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  const auto upstream = Program(KelvoArgs(**server, {"-S", "bench.up", "--", "/bin/true"}));
  const auto gated = Program(
      KelvoArgs(**server, {"-S", "bench.down", "-w", "bench.up", "--", "/bin/true", "gated"}));
  // The command lines differ, so the two runs have their own client ids.
  // The first gated run makes the durable: upstream runs until one of its successes opens it.
  auto first = Process::Spawn(gated);
  if (!first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  while ((*first)->Running()) runOrFail(state, upstream);
  for (auto _ : state) {
    state.PauseTiming();
    runOrFail(state, upstream);
    state.ResumeTiming();
    runOrFail(state, gated);
  }
  runOrFail(state, upstream);
  reportMaxRSS(state, gated);
}
BENCHMARK(BM_KelvoGatedTrue)->Unit(benchmark::kMillisecond);

}  // namespace
