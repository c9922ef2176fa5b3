// kelvo and a third-party streaming client (node-nats-streaming) understand each other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/assertions.h"
#include "tests/support/kelvo_runner.h"
#include "tests/support/process_fixture.h"
#include "tests/support/server_fixture.h"
#include "tests/support/servers.h"
#include "tests/support/streaming_client.h"

namespace kelvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs kelvo and a Node script against the same streaming server, with each side in turn
// publishing what the other reads. Every test gets its own server from SetUp, so channels start
// without events, and node() blocks until the script has exited, so its status and output are
// complete when a test checks them.
class Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    server = StartStreamingServer();
    ASSERT_TRUE(server);
  }
  RunResult node(std::vector<std::string> args) {
    // The script's own arguments follow the interpreter and script path: {"read", url, ...}
    // becomes node, peer.js, read, url, ...
    args.insert(args.begin(), {NodePath(), NodeDir() + "/peer.js"});
    return RunProgram(Program(std::move(args), {}, NodeDir()));
  }
  std::unique_ptr<StreamingServer> server;
};

TEST_F(Peer, ASuccessFromAnotherPublisherOpensTheGate) {
  auto client = StreamingClient::Connect(server->URL(), server->ClusterID(), PeerID());
  ASSERT_OK(client);
  auto b = Process::Spawn(
      Program(KelvoArgs(*server, {"-w", "third.a", "--", "/bin/sh", "-c", "echo B runs"})));
  ASSERT_OK(b);
  // The gate must exist before the success is published: a new gate does not count earlier events,
  // so B could otherwise wait on.
  ASSERT_TRUE(AwaitGate(**client, **b, "third.a"));
  auto pub = node(
      {"publish", server->URL(), server->ClusterID(), PeerID(), "third.a", R"({"Success":true})"});
  EXPECT_EQ(pub.status.String(), "exit status 0") << pub.err;
  auto status = (*b)->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0");
  EXPECT_EQ((*b)->Stdout(), "B runs\n");
  EXPECT_THAT((*b)->Stderr(), HasSubstr(R"(data:"{\"Success\":true}")"));
}

TEST_F(Peer, AnotherSubscriberReceivesKelvosExactBytes) {
  // Text that the encoder must escape: a quote, markup characters, a control byte, non-ASCII.
  const std::string word = "say \"<hi> & \x01 gr\xc3\xbc\xc3\x9f\"";
  auto r = RunProcess(Program(KelvoArgs(*server, {"-S", "third.b", "--", "/bin/echo", word})));
  ASSERT_OK(r);
  EXPECT_EQ(r->status.String(), "exit status 0");
  const std::string pid = StartedPID(r->err);
  const std::string started = R"({"Command":["/bin/echo","say \"\u003chi\u003e \u0026 \u0001 gr)"
                              "\xc3\xbc\xc3\x9f"
                              R"(\""],"PID":)" +
                              pid + "}";
  const std::string terminated =
      R"({"PID":)" + pid + R"(,"Success":true,"ExitCode":0,"Comment":"exit status 0"})";
  auto read = node({"read", server->URL(), server->ClusterID(), PeerID(), "third.b", "2"});
  EXPECT_EQ(read.status.String(), "exit status 0") << read.err;
  // Comparing hex shows any differing byte, and the order too: started first, then terminated.
  EXPECT_EQ(read.out, HexOf(started) + "\n" + HexOf(terminated) + "\n");
}

}  // namespace
}  // namespace kelvo::test
