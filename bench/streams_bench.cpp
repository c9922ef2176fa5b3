// A whole run of `kelvo -- /bin/true` on JetStream as the server holds more and more streams:
// 1 (kelvo's own), 1,000 and 10,000, beside the least libnats work of a run (kelvo_floor) on the
// same server at each size. The other streams are an operator's, each on a subject of its own
// (memory storage: the lookups go through them alike, and they are made in seconds).
//   kelvo_streams_bench [ROUNDS] [SIZES...]   (default 30; 1 1000 10000)
// KELVO_BENCH_BASELINE=PATH adds that kelvo binary (an earlier build) to the rounds, so that a
// change is measured before and after in one run.
#include <nats/nats.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/servers.h"
#include "bench/stats.h"
#include "bench/timed_run.h"
#include "tests/support/servers.h"

using namespace kelvo::bench;

namespace {

// Adds operator's streams until the server holds `total`; `held` counts those it holds.
void fillTo(natsConnection* nc, int& held, int total) {
  jsCtx* js = nullptr;
  if (natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) Die("filler: no JetStream context");
  for (; held < total; ++held) {
    const std::string name = "FILL_" + std::to_string(held);
    const std::string subject = "fill." + std::to_string(held);
    const char* subjects[] = {subject.c_str()};
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = name.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_MemoryStorage;
    jsStreamInfo* info = nullptr;
    jsErrCode code = jsErrCode(0);
    natsStatus s = js_AddStream(&info, js, &cfg, nullptr, &code);
    jsStreamInfo_Destroy(info);
    if (s != NATS_OK) Die("filler: stream " + name + ": " + natsStatus_GetText(s));
  }
  jsCtx_Destroy(js);
}

struct Variant {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::max(2, std::atoi(argv[i])));
  if (sizes.empty()) sizes = {2, 1000, 10000};
  RaiseFileLimit();
  auto servers = kelvo::test::JetStreamServers::Start();
  if (!servers) Die("JetStream: " + servers.error());
  const std::string url = (*servers)->URL();
  const std::vector<std::string> env = {"KELVO_TRANSPORT=jetstream"};
  const char* base = std::getenv("KELVO_BENCH_BASELINE");
  std::vector<Variant> variants = {
      {"floor", {KELVO_FLOOR, "jetstream", url, "bench.floor"}, {}},
      {"kelvo", {KelvoBinary(), "-s", url, "-S", "bench.kelvo", "--", "/bin/true"}, env},
  };
  if (base != nullptr && *base != '\0') {
    variants.push_back(
        {"baseline", {base, "-s", url, "-S", "bench.kelvo", "--", "/bin/true"}, env});
  }
  // kelvo's streams of both subjects: the floor publishes into one that exists.
  RunOrExit({KelvoBinary(), "-s", url, "-S", "bench.floor", "--", "/bin/true"}, env);
  RunOrExit(variants[1].args, env);
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) Die("filler: cannot connect");
  int held = 2;
  std::map<int, std::map<std::string, double>> medians;
  std::printf(
      "%d rounds; wall time of a whole run, ms, median (p90) on a server holding N "
      "streams\n",
      rounds);
  std::printf("  %8s", "streams");
  for (const auto& v : variants) std::printf(" %18s", v.name.c_str());
  std::printf(" %14s\n", "kelvo/floor");
  for (int size : sizes) {
    fillTo(nc, held, size);
    std::map<std::string, std::vector<double>> ms;
    for (auto& v : variants) RunOrExit(v.args, v.env);  // warm
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < variants.size(); ++i) {
        const Variant& v = variants[(i + std::size_t(round)) % variants.size()];
        ms[v.name].push_back(RunOrExit(v.args, v.env).wallMs);
      }
    }
    std::printf("  %8d", held);
    for (const auto& v : variants) {
      medians[size][v.name] = Median(ms[v.name]);
      std::printf("   %7.2f (%6.2f)", Median(ms[v.name]), Quantile(ms[v.name], 0.9));
    }
    std::vector<double> pairwise;
    for (std::size_t i = 0; i < ms["kelvo"].size(); ++i)
      pairwise.push_back(ms["kelvo"][i] / ms["floor"][i]);
    std::printf(" %14.3f\n", Median(pairwise));
  }
  std::printf("growth against the smallest server (median over median)\n");
  for (int size : sizes) {
    std::printf("  %8d", size);
    for (const auto& v : variants)
      std::printf(" %18.3f", medians[size][v.name] / medians[sizes.front()][v.name]);
    std::printf("\n");
  }
  natsConnection_Destroy(nc);
  return 0;
}
