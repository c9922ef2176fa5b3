// A whole run of `kelvo -- /bin/true` over each transport beside the least libnats work it needs
// (kelvo_floor) and /bin/true alone, on local servers started here, measured in one run.
// Rounds take every variant once, in a rotating order, so that drift of the machine falls on all
// alike; the figures are medians of the rounds, their ratios, and the median of the ratios of
// kelvo and the floor within a round (pairwise). Peak resident sizes are each process's own.
//   kelvo_transport_bench [ROUNDS]   (default 30)
// KELVO_BENCH_BASELINE=PATH adds that kelvo binary (an earlier build) to the rounds, as
// "baseline", so that a change is measured before and after in one run.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/servers.h"
#include "bench/stats.h"
#include "bench/timed_run.h"

using namespace kelvo::bench;

namespace {

struct Variant {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

struct Samples {
  std::vector<double> ms, rssKb;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  auto servers = Servers::Start();
  if (!servers) Die(servers.error());
  const std::string floor = KELVO_FLOOR;
  const char* base = std::getenv("KELVO_BENCH_BASELINE");
  const std::string baseline = base != nullptr ? base : "";
  // Exec and loading alone: kelvo answering -h, the floor exiting at once.
  std::vector<Variant> variants = {{"/bin/true", {"/bin/true"}, {}},
                                   {"load: floor", {floor, "load"}, {}},
                                   {"load: kelvo -h", {KelvoBinary(), "-h"}, {}}};
  for (const Target& t : (*servers)->Targets()) {
    std::vector<std::string> floorArgs = {floor};
    if (t.transport == Transport::Streaming) {
      floorArgs.insert(floorArgs.end(), {"stan", t.url, t.clusterID, "bench.floor"});
    } else {
      floorArgs.insert(floorArgs.end(), {"jetstream", t.url, "bench.floor"});
      // The floor publishes into a stream that exists: kelvo makes it on its first run.
      RunOrExit(t.Kelvo({"-S", "bench.floor", "--", "/bin/true"}), t.env);
    }
    variants.push_back({"floor, " + t.name, floorArgs, {}});
    variants.push_back(
        {"kelvo, " + t.name, t.Kelvo({"-S", "bench.kelvo", "--", "/bin/true"}), t.env});
    if (!baseline.empty()) {
      auto args = t.Kelvo({"-S", "bench.kelvo", "--", "/bin/true"});
      args[0] = baseline;
      variants.push_back({"baseline, " + t.name, args, t.env});
    }
  }
  std::map<std::string, Samples> samples;
  for (auto& v : variants) RunOrExit(v.args, v.env);  // warm the page cache and the servers
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < variants.size(); ++i) {
      const Variant& v = variants[(i + size_t(round)) % variants.size()];
      samples[v.name].ms.push_back(RunOrExit(v.args, v.env).wallMs);
    }
  }
  // Peak memory in runs of their own, through a small static spawner (see kelvo_peak_rss).
  for (int round = 0; round < 9; ++round) {
    for (auto& v : variants) samples[v.name].rssKb.push_back(double(PeakRssKb(v.args, v.env)));
  }
  std::printf("%d rounds; wall time of a whole process, ms; its peak resident size, kB (9 runs)\n",
              rounds);
  std::printf("  %-24s %8s %8s %8s %9s\n", "", "median", "p10", "p90", "peak RSS");
  for (auto& v : variants) {
    const Samples& s = samples[v.name];
    std::printf("  %-24s %8.2f %8.2f %8.2f %9.0f\n", v.name.c_str(), Median(s.ms),
                Quantile(s.ms, 0.1), Quantile(s.ms, 0.9), Median(s.rssKb));
  }
  std::printf("ratios (of medians; median of the per-round ratios)\n");
  {
    const Samples& k = samples["load: kelvo -h"];
    const Samples& f = samples["load: floor"];
    std::vector<double> pairwise;
    for (size_t i = 0; i < k.ms.size(); ++i) pairwise.push_back(k.ms[i] / f.ms[i]);
    std::printf("  load, kelvo -h/floor          %6.3f %6.3f\n", Median(k.ms) / Median(f.ms),
                Median(pairwise));
  }
  for (const Target& t : (*servers)->Targets()) {
    const Samples& k = samples["kelvo, " + t.name];
    const Samples& f = samples["floor, " + t.name];
    std::vector<double> pairwise;
    for (size_t i = 0; i < k.ms.size(); ++i) pairwise.push_back(k.ms[i] / f.ms[i]);
    std::printf("  kelvo/floor, %-16s %6.3f %6.3f   peak RSS %6.3f\n", t.name.c_str(),
                Median(k.ms) / Median(f.ms), Median(pairwise), Median(k.rssKb) / Median(f.rssKb));
    if (baseline.empty()) continue;
    const Samples& b = samples["baseline, " + t.name];
    std::vector<double> basePairwise;
    for (size_t i = 0; i < b.ms.size(); ++i) basePairwise.push_back(b.ms[i] / f.ms[i]);
    std::printf("  baseline/floor, %-13s %6.3f %6.3f   peak RSS %6.3f\n", t.name.c_str(),
                Median(b.ms) / Median(f.ms), Median(basePairwise),
                Median(b.rssKb) / Median(f.rssKb));
  }
  const auto m = [&](const std::string& name) { return Median(samples[name].ms); };
  std::printf("  JetStream/NATS Streaming, kelvo %6.3f, floor %6.3f\n",
              m("kelvo, JetStream") / m("kelvo, NATS Streaming"),
              m("floor, JetStream") / m("floor, NATS Streaming"));
  return 0;
}
