// The release of many waiters: N kelvo instances wait on one channel, one success is published,
// and the time until every job ran (and the median job) is taken from the jobs' own stamps.
// Each N is released KELVO_BENCH_REPEATS times (default 3), transports taking turns, and the
// medians over the releases are shown with the fastest and slowest "all ran".
// Every instance is stopped on every way out (killed with its process group, or with the bench).
//   kelvo_release_bench [N...]   (default 1 10 100 1000; per transport)
// KELVO_BENCH_TRANSPORT=stan or jetstream releases on that transport only.
// KELVO_BENCH_BASELINE=PATH makes every other waiter that kelvo binary (an earlier build), so
// that both builds are released by the same publication; each build's own figures follow.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

#include "bench/servers.h"
#include "bench/stats.h"
#include "bench/timed_run.h"
#include "bench/waiters.h"

using namespace kelvo::bench;

namespace {

struct Release {
  double allMs, medianMs;
  // With a baseline: this build's waiters and the baseline's, apart.
  double ownAllMs = 0, ownMedianMs = 0, baseAllMs = 0, baseMedianMs = 0;
};

std::string baseline() {
  const char* base = std::getenv("KELVO_BENCH_BASELINE");
  return base != nullptr ? base : "";
}

Release release(const Target& target, Publisher& publisher, int n, int repeat) {
  const std::string channel = "bench.release." + std::to_string(n) + "." + std::to_string(repeat);
  RunOrExit(target.Kelvo({"-S", channel, "--", "/bin/true"}), target.env);
  // Distinct command lines give distinct client ids and durables.
  std::vector<std::vector<std::string>> rests;
  for (int i = 0; i < n; ++i) {
    rests.push_back({"-S", "bench.release.down", "-w", channel, "--", KELVO_STAMP,
                     std::to_string(n), std::to_string(i)});
  }
  std::vector<std::string> binaries;
  if (!baseline().empty()) {
    for (int i = 0; i < n; ++i) binaries.push_back(i % 2 == 1 ? baseline() : std::string());
  }
  Processes waiters;
  auto started = StartWaiters(target, publisher, channel, rests, waiters, {}, kFailure, binaries);
  if (!started) Die(target.name + ": " + started.error());
  const std::int64_t published = MonotonicNs();
  if (auto sent = publisher.Publish(channel, kSuccess); !sent) Die(sent.error());
  std::vector<double> ms, own, base;
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    auto& w = waiters[i];
    const auto status = w->Wait(std::chrono::seconds(120));
    const auto ran = StampOf(*w);
    if (!status || status->String() != "exit status 0" || !ran) {
      Die(target.name + ": a released job did not run: " + w->Stderr());
    }
    ms.push_back(double(*ran - published) / 1e6);
    (i < binaries.size() && !binaries[i].empty() ? base : own).push_back(ms.back());
  }
  return {Quantile(ms, 1), Median(ms),        Quantile(own, 1),
          Median(own),     Quantile(base, 1), Median(base)};
}

bool chosen(const Target& target) {
  const char* only = std::getenv("KELVO_BENCH_TRANSPORT");
  if (only == nullptr || *only == '\0') return true;
  return std::string_view(only) ==
         (target.transport == Transport::Streaming ? "stan" : "jetstream");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
  if (counts.empty()) counts = {1, 10, 100, 1000};
  RaiseFileLimit();
  auto servers = Servers::Start();
  if (!servers) Die(servers.error());
  const char* repeatsText = std::getenv("KELVO_BENCH_REPEATS");
  const int repeats = repeatsText != nullptr ? std::max(1, std::atoi(repeatsText)) : 3;
  std::vector<std::unique_ptr<Publisher>> publishers;
  for (const Target& target : (*servers)->Targets()) {
    auto publisher = Publisher::Connect(target.transport, target.url, target.clusterID);
    if (!publisher) Die("publisher: " + publisher.error());
    publishers.push_back(std::move(*publisher));
  }
  std::printf("release of N waiters by one success, ms from the publication (%d releases)\n",
              repeats);
  std::printf("  %-16s %6s %10s %10s %10s %10s %10s\n", "transport", "N", "all ran", "fastest",
              "slowest", "median job", "all/N");
  for (int n : counts) {
    const auto& targets = (*servers)->Targets();
    std::vector<std::vector<double>> all(targets.size()), mid(targets.size());
    std::vector<std::vector<double>> ownAll(targets.size()), ownMid(targets.size());
    std::vector<std::vector<double>> baseAll(targets.size()), baseMid(targets.size());
    for (int r = 0; r < repeats; ++r) {
      for (size_t t = 0; t < targets.size(); ++t) {
        if (!chosen(targets[t])) continue;
        const Release got = release(targets[t], *publishers[t], n, r);
        all[t].push_back(got.allMs);
        mid[t].push_back(got.medianMs);
        ownAll[t].push_back(got.ownAllMs);
        ownMid[t].push_back(got.ownMedianMs);
        baseAll[t].push_back(got.baseAllMs);
        baseMid[t].push_back(got.baseMedianMs);
      }
    }
    for (size_t t = 0; t < targets.size(); ++t) {
      if (!chosen(targets[t])) continue;
      std::printf("  %-16s %6d %10.2f %10.2f %10.2f %10.2f %10.4f\n", targets[t].name.c_str(), n,
                  Median(all[t]), Quantile(all[t], 0), Quantile(all[t], 1), Median(mid[t]),
                  Median(all[t]) / n);
      if (baseline().empty()) continue;
      for (const auto& [name, a, m] : {std::tuple{"  this build", &ownAll[t], &ownMid[t]},
                                       std::tuple{"  baseline", &baseAll[t], &baseMid[t]}}) {
        std::printf("  %-16s %6d %10.2f %10.2f %10.2f %10.2f\n", name, n / 2, Median(*a),
                    Quantile(*a, 0), Quantile(*a, 1), Median(*m));
      }
    }
    std::fflush(stdout);
  }
  return 0;
}
