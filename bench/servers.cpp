/*
 * Starts one server per transport and describes each as a Target, from which the benchmarks build
 * their kelvo command lines and environment. KELVO_TRANSPORT in that environment selects the
 * transport, while the arguments carry the address.
 */
#include "bench/servers.h"

#include <cstdio>
#include <cstdlib>

#include "tests/support/kelvo_runner.h"

namespace kelvo::bench {

std::string KelvoBinary() {
  const char* other = std::getenv("KELVO_BENCH_KELVO");
  return other != nullptr && *other != '\0' ? other : test::KelvoPath();
}

std::vector<std::string> Target::Kelvo(const std::vector<std::string>& rest) const {
  std::vector<std::string> args = {KelvoBinary(), "-s", url};
  if (transport == Transport::Streaming) args.insert(args.end(), {"-c", clusterID});
  // The server options must come before rest, which may hold a "--" that ends kelvo's own options:
  // {"-S", "c", "--", "/bin/true"} becomes -s URL -c ID -S c -- /bin/true on NATS Streaming, and
  // the same without -c ID on JetStream.
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

std::expected<std::unique_ptr<Servers>, std::string> Servers::Start() {
  auto s = std::make_unique<Servers>();
  auto streaming = test::StreamingServer::Start();
  if (!streaming) return std::unexpected("NATS Streaming: " + streaming.error());
  auto jetstream = test::JetStreamServers::Start();
  if (!jetstream) return std::unexpected("JetStream: " + jetstream.error());
  s->streaming_ = std::move(*streaming);
  s->jetstream_ = std::move(*jetstream);
  s->targets_ = {
      {.name = "NATS Streaming",
       .transport = Transport::Streaming,
       .url = s->streaming_->URL(),
       .clusterID = s->streaming_->ClusterID(),
       .env = {"KELVO_TRANSPORT=stan"}},
      {.name = "JetStream",
       .transport = Transport::JetStream,
       .url = s->jetstream_->URL(),
       .clusterID = {},
       .env = {"KELVO_TRANSPORT=jetstream"}},
  };
  return s;
}

void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

}  // namespace kelvo::bench
