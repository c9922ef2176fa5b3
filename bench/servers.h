// The servers of a benchmark, one per transport, on free loopback ports, with what a kelvo run
// needs to reach each: NATS Streaming through nats-server and kelvo-dev-server, JetStream on one
// nats-server -js. Stopped when the object goes.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "bench/publisher.h"
#include "tests/support/process.h"
#include "tests/support/servers.h"

namespace kelvo::bench {

struct Target {
  std::string name;  // "NATS Streaming", "JetStream"
  Transport transport;
  std::string url;
  std::string clusterID;
  // kelvo with its server options and rest appended; env: the transport's environment.
  std::vector<std::string> Kelvo(const std::vector<std::string>& rest) const;
  std::vector<std::string> env;
};

class Servers {
 public:
  static std::expected<std::unique_ptr<Servers>, std::string> Start();
  const std::vector<Target>& Targets() const { return targets_; }

 private:
  std::unique_ptr<test::StreamingServer> streaming_;
  std::unique_ptr<test::JetStreamServers> jetstream_;
  std::vector<Target> targets_;
};

// The kelvo binary the benchmarks run: KELVO_BENCH_KELVO when set (another build, to compare
// with this one on the same servers), else the one of this build.
std::string KelvoBinary();

// Exits the bench with a message on a failure that leaves nothing to measure.
[[noreturn]] void Die(const std::string& what);

}  // namespace kelvo::bench
