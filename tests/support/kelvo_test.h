// The fixture of the tests that run the kelvo binary: a streaming server of their own, a plain
// streaming client to publish and read back events, and a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/assertions.h"
#include "tests/support/kelvo_runner.h"
#include "tests/support/process_fixture.h"
#include "tests/support/server_fixture.h"
#include "tests/support/servers.h"
#include "tests/support/streaming_client.h"

namespace kelvo::test {

class KelvoTest : public ::testing::Test {
 protected:
  virtual ServerOptions serverOptions() const { return {}; }

  void SetUp() override {
    server = StartStreamingServer(serverOptions());
    ASSERT_TRUE(server);
    auto c = StreamingClient::Connect(server->URL(), server->ClusterID(), PeerID());
    ASSERT_OK(c);
    peer = std::move(*c);
    auto d = TempDir::Make();
    ASSERT_OK(d);
    dir = std::make_unique<TempDir>(std::move(*d));
  }

  // kelvo with the server's URL and cluster id, then rest, running in the background.
  std::unique_ptr<Process> start(std::vector<std::string> rest) {
    return StartProgram(Program(KelvoArgs(*server, std::move(rest))));
  }

  // The same, run to its end.
  RunResult run(std::vector<std::string> rest) {
    return RunProgram(Program(KelvoArgs(*server, std::move(rest))));
  }

  std::vector<std::string> history(const std::string& channel) {
    auto h = peer->History(channel);
    EXPECT_OK(h);
    return h ? *h : std::vector<std::string>{};
  }

  void publish(const std::string& channel, std::string_view data) {
    auto p = peer->Publish(channel, data);
    ASSERT_OK(p);
  }

  // A shell line that waits until the test creates the file, so the test decides when the
  // child ends without any timing.
  std::string waitForFile(const std::string& name) {
    return "while [ ! -e " + dir->File(name) + " ]; do sleep 0.02; done";
  }
  void touch(const std::string& name) { std::ofstream(dir->File(name)).put('\n'); }

  std::unique_ptr<StreamingServer> server;
  std::unique_ptr<StreamingClient> peer;
  std::unique_ptr<TempDir> dir;
};

}  // namespace kelvo::test
