// Gate latency: from a success being published on the channel a kelvo instance waits on to that
// instance's job running. The job is a static program that writes the monotonic clock as it
// starts; the publisher takes the same clock just before its call. Each trial starts a new
// instance under the same durable name and publishes once it is known to wait.
//   kelvo_gate_bench [TRIALS]   (default 50; per transport)
#include <cstdio>
#include <cstdlib>

#include "bench/servers.h"
#include "bench/stats.h"
#include "bench/timed_run.h"
#include "bench/waiters.h"

using namespace kelvo::bench;

namespace {

std::vector<double> trials(const Target& target, int count) {
  const std::string channel = "bench.gate.up";
  // The stream (JetStream) or channel (NATS Streaming) exists before the first waiter.
  RunOrExit(target.Kelvo({"-S", channel, "--", "/bin/true"}), target.env);
  auto publisher = Publisher::Connect(target.transport, target.url, target.clusterID);
  if (!publisher) Die("publisher: " + publisher.error());
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    Processes waiters;
    auto started = StartWaiters(
        target, **publisher, channel,
        {{"-S", "bench.gate.down", "-n", "gate-bench", "-w", channel, "--", KELVO_STAMP}}, waiters);
    if (!started) Die(target.name + ": " + started.error());
    auto& waiter = *waiters.front();
    const std::int64_t published = MonotonicNs();
    if (auto sent = (*publisher)->Publish(channel, kSuccess); !sent) Die(sent.error());
    const auto status = waiter.Wait();
    const auto ran = StampOf(waiter);
    if (!status || status->String() != "exit status 0" || !ran) {
      Die(target.name + ": the gated job did not run: " + waiter.Stderr());
    }
    ms.push_back(double(*ran - published) / 1e6);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  RaiseFileLimit();
  auto servers = Servers::Start();
  if (!servers) Die(servers.error());
  std::printf("gate latency, success published to the job running, ms (%d trials)\n", count);
  std::printf("  %-16s %8s %8s %8s %8s\n", "transport", "median", "p99", "min", "max");
  for (const Target& target : (*servers)->Targets()) {
    const auto ms = trials(target, count);
    std::printf("  %-16s %8.3f %8.3f %8.3f %8.3f\n", target.name.c_str(), Median(ms),
                Quantile(ms, 0.99), Quantile(ms, 0), Quantile(ms, 1));
  }
  return 0;
}
