// The servers of tests/support/servers.h for a test body or a fixture: the one way a suite starts
// them. A failure to start is the test's failure, with the reason, and the pointer is null.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/servers.h"

namespace kelvo::test {

// A streaming server (nats-server plus kelvo-dev-server) for the test.
std::unique_ptr<StreamingServer> StartStreamingServer(ServerOptions options = {});

// nats-server with JetStream (one node or a cluster) for the test.
std::unique_ptr<JetStreamServers> StartJetStreamServers(JetStreamOptions options = {});

// The servers of one transport, named as KELVO_TRANSPORT names it ("stan" or "jetstream"), for
// the suites that run the same cases over both.
struct TransportServers {
  std::string transport;
  std::unique_ptr<StreamingServer> streaming;   // set for "stan"
  std::unique_ptr<JetStreamServers> jetstream;  // set for "jetstream"

  bool Started() const { return streaming || jetstream; }
  std::string URL() const;
  // What a program needs to reach these servers with its defaults: NATS_URL, and
  // NATS_CLUSTER_ID for NATS Streaming (the default transport) or KELVO_TRANSPORT for JetStream.
  std::vector<std::string> Environment() const;
};
TransportServers StartTransportServers(const std::string& transport);

}  // namespace kelvo::test
