// What kelvo-events serve does for each new reading of a chain of 1,000 jobs: the layout of the
// graph by Graphviz as SVG (only when nodes, states or edges changed), the page's JSON, and
// /api/jobs and /metrics. The page's poll of an unchanged chain costs none of these.
#include <benchmark/benchmark.h>

#include "cmd/kelvo-events/page.h"

namespace {

using namespace kelvo;

// chains of ten jobs, each waiting for the one before it; every tenth chain has a run waiting.
chain::Chain chainOf(int jobs) {
  chain::Chain c;
  c.readAt = 1'799'000'100'000'000'000;
  for (int i = 0; i < jobs; ++i) {
    chain::Job job;
    job.subject = "jobs.nightly.chain" + std::to_string(i / 10) + ".step" + std::to_string(i % 10);
    job.state = i % 7 == 3 ? chain::State::Failed : chain::State::Succeeded;
    Message last;
    last.Subject = job.subject;
    last.Sequence = std::uint64_t(i + 1);
    last.Data = R"({"PID":4242,"Success":true,"ExitCode":0,"Comment":"exit status 0"})";
    last.Timestamp = c.readAt - std::int64_t(i) * 1'000'000'000;
    last.Run = std::string(32, 'a' + i % 26);
    last.Host = "host" + std::to_string(i % 8);
    last.ElapsedMs = 1000 + i;
    job.last = job.lastEnd = job.lastSuccess = last;
    if (i % 10 != 0) {
      const std::string channel =
          "jobs.nightly.chain" + std::to_string(i / 10) + ".step" + std::to_string(i % 10 - 1);
      job.waitsOn = {channel};
      c.edges.push_back({.waiter = job.subject,
                         .channel = channel,
                         .stream = "KELVO_0123456789abcdef",
                         .consumer = "step-0123456789ab",
                         .waiting = i % 100 == 1});
    }
    if (i % 10 != 9)
      job.waitedBy = {"jobs.nightly.chain" + std::to_string(i / 10) + ".step" +
                      std::to_string(i % 10 + 1)};
    c.jobs.push_back(std::move(job));
  }
  std::ranges::sort(c.jobs, {}, &chain::Job::subject);
  return c;
}

void BM_GraphSVG(benchmark::State& state) {
  const auto c = chainOf(int(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto svg = kelvo::events::GraphSVG(c);
    if (!svg) state.SkipWithError(svg.error().String().c_str());
    bytes = svg ? svg->size() : 0;
  }
  state.counters["svg_bytes"] = double(bytes);
}
BENCHMARK(BM_GraphSVG)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChainJSON(benchmark::State& state) {
  const auto c = chainOf(int(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = kelvo::events::ChainJSON(c, 1, 1, "JetStream at nats://n1:4222");
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["json_bytes"] = double(bytes);
}
BENCHMARK(BM_ChainJSON)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JobsAndMetrics(benchmark::State& state) {
  const auto c = chainOf(int(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(chain::JobsJSON(c));
    benchmark::DoNotOptimize(chain::Prometheus(c));
  }
}
BENCHMARK(BM_JobsAndMetrics)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
