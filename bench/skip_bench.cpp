// A failure travelling down a chain with KELVO_WAIT_FAILED=skip: from a failure published on A's
// channel to the ends of B (waiting on A) and C (waiting on B), each of which has published its
// skip event by then. The publisher takes the monotonic clock just before its call; each end is
// the moment its process is seen gone. Each trial starts both waiters anew under the same
// durable names (and distinct commands: on NATS Streaming the command is part of the client id)
// and publishes once both are known to wait.
//   kelvo_skip_bench [TRIALS]   (default 50; per transport)
#include <cstdio>
#include <cstdlib>

#include "bench/servers.h"
#include "bench/stats.h"
#include "bench/timed_run.h"
#include "bench/waiters.h"

using namespace kelvo::bench;

namespace {

// A started event: it proves a gate is in place and ends no wait.
constexpr std::string_view kProbe = R"({"Command":["probe"],"PID":1})";

struct Figures {
  std::vector<double> toB, toC;  // ms from the failure's publication
};

Figures trials(const Target& target, int count) {
  const std::string a = "bench.skip.a", b = "bench.skip.b", c = "bench.skip.c";
  // The streams (JetStream) or channels (NATS Streaming) exist before the first waiter.
  for (const auto& subject : {a, b, c}) {
    RunOrExit(target.Kelvo({"-S", subject, "--", "/bin/true"}), target.env);
  }
  auto publisher = Publisher::Connect(target.transport, target.url, target.clusterID);
  if (!publisher) Die("publisher: " + publisher.error());
  const std::vector<std::string> skip = {"KELVO_WAIT_FAILED=skip"};
  Figures figures;
  for (int i = 0; i < count; ++i) {
    Processes waitersB, waitersC;  // each proven to wait on its own channel
    auto startedB = StartWaiters(target, **publisher, a,
                                 {{"-S", b, "-n", "skip-b", "-w", a, "--", "/bin/true"}}, waitersB,
                                 skip, kProbe);
    if (!startedB) Die(target.name + ": " + startedB.error());
    auto startedC = StartWaiters(target, **publisher, b,
                                 {{"-S", c, "-n", "skip-c", "-w", b, "--", "/bin/echo", "c"}},
                                 waitersC, skip, kProbe);
    if (!startedC) Die(target.name + ": " + startedC.error());
    const std::int64_t published = MonotonicNs();
    if (auto sent = (*publisher)->Publish(a, kFailure); !sent) Die(sent.error());
    const auto statusB = waitersB[0]->Wait();
    const std::int64_t endB = MonotonicNs();
    const auto statusC = waitersC[0]->Wait();
    const std::int64_t endC = MonotonicNs();
    if (!statusB || statusB->String() != "exit status 1" || !statusC ||
        statusC->String() != "exit status 1") {
      Die(target.name + ": the chain did not skip: " + waitersB[0]->Stderr() +
          waitersC[0]->Stderr());
    }
    figures.toB.push_back(double(endB - published) / 1e6);
    figures.toC.push_back(double(endC - published) / 1e6);
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  RaiseFileLimit();
  auto servers = Servers::Start();
  if (!servers) Die(servers.error());
  std::printf("skip chain, failure published on A to the end of B and of C, ms (%d trials)\n",
              count);
  std::printf("  %-16s %-3s %8s %8s %8s %8s\n", "transport", "end", "median", "p99", "min", "max");
  for (const Target& target : (*servers)->Targets()) {
    const auto figures = trials(target, count);
    for (const auto& [name, ms] : {std::pair{"B", figures.toB}, std::pair{"C", figures.toC}}) {
      std::printf("  %-16s %-3s %8.3f %8.3f %8.3f %8.3f\n", target.name.c_str(), name, Median(ms),
                  Quantile(ms, 0.99), Quantile(ms, 0), Quantile(ms, 1));
    }
  }
  return 0;
}
