/*
 * Turns a failed server start into a failed expectation and a null pointer. The test body runs on
 * after that, so it has to look at the pointer, or at Started(), before using the server.
 */
#include "tests/support/server_fixture.h"

#include <gtest/gtest.h>

#include "tests/support/assertions.h"

namespace kelvo::test {

std::unique_ptr<StreamingServer> StartStreamingServer(ServerOptions options) {
  auto s = StreamingServer::Start(std::move(options));
  EXPECT_OK(s);
  return s ? std::move(*s) : nullptr;
}

std::unique_ptr<JetStreamServers> StartJetStreamServers(JetStreamOptions options) {
  auto s = JetStreamServers::Start(options);
  EXPECT_OK(s);
  return s ? std::move(*s) : nullptr;
}

std::string TransportServers::URL() const {
  // With neither server started the result is an empty string.
  if (streaming) return streaming->URL();
  return jetstream ? jetstream->URL() : std::string();
}

std::vector<std::string> TransportServers::Environment() const {
  if (streaming) return {"NATS_URL=" + URL(), "NATS_CLUSTER_ID=" + streaming->ClusterID()};
  return {"NATS_URL=" + URL(), "KELVO_TRANSPORT=" + transport};
}

TransportServers StartTransportServers(const std::string& transport) {
  TransportServers servers;
  servers.transport = transport;
  // Any name other than "jetstream" starts the streaming server, a misspelt one included.
  if (transport == "jetstream") {
    servers.jetstream = StartJetStreamServers();
  } else {
    servers.streaming = StartStreamingServer();
  }
  return servers;
}

}  // namespace kelvo::test
