// A whole run of `kelvo -- /bin/true` over each transport beside the least libnats work it needs
// (kelvo_floor) and /bin/true alone, on local servers started here, measured in one run.
// Rounds take every variant once, in a rotating order, so that drift of the machine falls on all
// alike; the figures are medians of the rounds and their ratios.
//   kelvo_transport_bench [ROUNDS]   (default 30)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/support/kelvo_runner.h"
#include "tests/support/servers.h"

namespace {

using namespace kelvo::test;
using Clock = std::chrono::steady_clock;

struct Variant {
  std::string name;
  ProcessOptions options;
};

double runMs(const ProcessOptions& options) {
  const auto start = Clock::now();
  auto r = RunProcess(options);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!r || r->status.String() != "exit status 0") {
    std::fprintf(stderr, "run of %s failed: %s\n", options.args[0].c_str(),
                 r ? r->err.c_str() : r.error().c_str());
    std::exit(1);
  }
  return ms;
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  auto streaming = StreamingServer::Start();
  auto jetstream = JetStreamServers::Start();
  if (!streaming || !jetstream) {
    std::fprintf(stderr, "servers did not start: %s\n",
                 (!streaming ? streaming.error() : jetstream.error()).c_str());
    return 1;
  }
  const std::string floor = KELVO_FLOOR;
  const std::string stanURL = (*streaming)->URL(), jsURL = (*jetstream)->URL();
  const std::vector<std::string> js = {"KELVO_TRANSPORT=jetstream"};
  // The floor publishes into a stream that exists: kelvo makes it on its first run.
  runMs(Program({KelvoPath(), "-s", jsURL, "-S", "bench.floor", "--", "/bin/true"}, js));

  std::vector<Variant> variants = {
      {"/bin/true", Program({"/bin/true"})},
      {"floor, NATS Streaming",
       Program({floor, "stan", stanURL, (*streaming)->ClusterID(), "bench.floor"})},
      {"kelvo, NATS Streaming",
       Program(KelvoArgs(**streaming, {"-S", "bench.kelvo", "--", "/bin/true"}))},
      {"floor, JetStream", Program({floor, "jetstream", jsURL, "bench.floor"})},
      {"kelvo, JetStream",
       Program({KelvoPath(), "-s", jsURL, "-S", "bench.kelvo", "--", "/bin/true"}, js)},
  };
  std::map<std::string, std::vector<double>> times;
  for (auto& v : variants) runMs(v.options);  // warm the page cache and the servers
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < variants.size(); ++i) {
      const Variant& v = variants[(i + size_t(round)) % variants.size()];
      times[v.name].push_back(runMs(v.options));
    }
  }
  std::printf("%d rounds, median wall time of a whole process, ms\n", rounds);
  for (auto& v : variants) std::printf("  %-24s %8.2f\n", v.name.c_str(), median(times[v.name]));
  auto m = [&](const char* name) { return median(times[name]); };
  std::printf("ratios\n");
  std::printf("  kelvo/floor, NATS Streaming %6.3f\n",
              m("kelvo, NATS Streaming") / m("floor, NATS Streaming"));
  std::printf("  kelvo/floor, JetStream      %6.3f\n",
              m("kelvo, JetStream") / m("floor, JetStream"));
  std::printf("  JetStream/NATS Streaming, kelvo %6.3f, floor %6.3f\n",
              m("kelvo, JetStream") / m("kelvo, NATS Streaming"),
              m("floor, JetStream") / m("floor, NATS Streaming"));
  return 0;
}
