// kelvo-dev-server against a third-party streaming client: node-nats-streaming, driven through
// tests/e2e/node/stan.js (one JSON line per event on its standard output).
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/assertions.h"
#include "tests/support/server_fixture.h"
#include "tests/support/servers.h"

namespace kelvo::test {
namespace {

// Drives a real Node client through lists of textual steps against a running dev server and judges
// each run by the JSON lines the script prints. A test passes its steps to run, or to stan and
// Process::Spawn when it has to act on the server while the script is still going. parseEvents
// turns the output into a list in printed order, and received, stepError and has put questions to
// that list. The server belongs to the fixture, so two scripts run by one test meet the same
// server.
struct Event {
  std::string event, conn, sub, data, error, step;
  std::uint64_t seq = 0;
  bool redelivered = false;
};

// A line that is no JSON object fails the test but is skipped, so the events around it still reach
// the caller.
std::vector<Event> parseEvents(const std::string& out) {
  std::vector<Event> events;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    rapidjson::Document d;
    d.Parse(line.c_str());
    if (d.HasParseError() || !d.IsObject()) {
      ADD_FAILURE() << "not a JSON event: " << line;
      continue;
    }
    Event e;
    // rapidjson asserts when operator[] meets an absent key, hence HasMember first. An absent or
    // non-string field keeps its empty default.
    auto text = [&](const char* k, std::string& to) {
      if (d.HasMember(k) && d[k].IsString()) to = d[k].GetString();
    };
    text("event", e.event);
    text("conn", e.conn);
    text("sub", e.sub);
    text("data", e.data);
    text("error", e.error);
    text("step", e.step);
    if (d.HasMember("seq") && d["seq"].IsNumber()) e.seq = d["seq"].GetUint64();
    if (d.HasMember("redelivered") && d["redelivered"].IsBool())
      e.redelivered = d["redelivered"].GetBool();
    events.push_back(e);
  }
  return events;
}

// The data of the messages `sub` received, in order.
std::vector<std::string> received(const std::vector<Event>& events, const std::string& sub) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.event == "message" && e.sub == sub) out.push_back(e.data);
  return out;
}

// The error of the step that begins with `step`; nullopt when it succeeded.
std::optional<std::string> stepError(const std::vector<Event>& events, const std::string& step) {
  // The match is by prefix and the first hit wins. An empty `step` fits every error, so
  // stepError(events, "") asks whether anything failed at all; "subscribe a s" would also fit a
  // step "subscribe a s2 ch".
  for (const auto& e : events)
    if (e.event == "error" && e.step.starts_with(step)) return e.error;
  return std::nullopt;
}

bool has(const std::vector<Event>& events, const std::string& kind, const std::string& who = "") {
  return std::any_of(events.begin(), events.end(), [&](const Event& e) {
    return e.event == kind && (who.empty() || e.conn == who || e.sub == who);
  });
}

class DevServerNode : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT leaves SetUp at once with server still null, which is why TearDown tests the
    // pointer before it reads the log.
    ASSERT_TRUE(std::filesystem::exists(NodeDir() + "/node_modules/node-nats-streaming"))
        << "node-nats-streaming is not installed in " << NodeDir() << ": run scripts/setup";
    server = StartStreamingServer();
    ASSERT_TRUE(server);
  }
  void TearDown() override {
    if (HasFailure() && server) std::cerr << "dev server log:\n" << server->DevServerLog();
  }

  ProcessOptions stan(std::vector<std::string> steps) {
    ProcessOptions o;
    o.args = {NodePath(),  NodeDir() + "/stan.js", "--url", server->URL(),
              "--cluster", server->ClusterID()};
    o.args.insert(o.args.end(), steps.begin(), steps.end());
    o.workDir = NodeDir();
    return o;
  }
  // Runs a script to its end; its events.
  std::vector<Event> run(std::vector<std::string> steps) {
    auto r = RunProcess(stan(std::move(steps)));
    EXPECT_OK(r);
    if (!r) return {};
    // A refused step must not change the exit status: the tests that expect refusals come through
    // here too and read them from the error events.
    EXPECT_EQ(r->status.Code(), 0) << r->err;
    auto events = parseEvents(r->out);
    if (::testing::Test::HasFailure()) std::cerr << "stan.js output:\n" << r->out << r->err;
    return events;
  }

  std::unique_ptr<StreamingServer> server;
};

TEST_F(DevServerNode, DurableSubscriptionReceivesExactlyWhatItMissed) {
  auto first =
      run({"connect a node-durable", "subscribe a s jobs durable=d", "publish a jobs first",
           "wait-messages s 1", "close-sub s", "publish a jobs missed", "close a"});
  EXPECT_TRUE(has(first, "connected", "a"));
  EXPECT_TRUE(has(first, "published", "a"));
  EXPECT_TRUE(has(first, "sub-closed", "s"));
  EXPECT_EQ(stepError(first, ""), std::nullopt);
  EXPECT_EQ(received(first, "s"), std::vector<std::string>{"first"});

  // A new process under the same client id and durable name.
  auto second = run({"connect b node-durable", "subscribe b s2 jobs durable=d",
                     "wait-messages s2 1", "publish b jobs marker", "wait-messages s2 2"});
  EXPECT_EQ(stepError(second, ""), std::nullopt);
  // "missed" went out after close-sub, which keeps the durable's position. "first" coming again
  // would stand in front of it, and "marker" proves that the list is complete up to that point.
  EXPECT_EQ(received(second, "s2"), (std::vector<std::string>{"missed", "marker"}));
}

TEST_F(DevServerNode, DuplicateClientIDIsRefusedWhileTheFirstLives) {
  auto events = run({"connect a node-twin", "connect b node-twin", "publish a ch still-alive"});
  EXPECT_EQ(stepError(events, "connect b"), "stan: clientID already registered");
  EXPECT_EQ(stepError(events, "publish a"), std::nullopt);
  EXPECT_TRUE(has(events, "published", "a"));
}

TEST_F(DevServerNode, DuplicateDurableIsRefused) {
  auto events =
      run({"connect a node-dd", "subscribe a s ch durable=d", "subscribe a t ch durable=d"});
  EXPECT_EQ(stepError(events, "subscribe a s"), std::nullopt);
  EXPECT_EQ(stepError(events, "subscribe a t"), "stan: duplicate durable registration");
}

TEST_F(DevServerNode, UnsubscribeThenTheSameDurableNameStartsFresh) {
  // "two" is published while no subscription exists. Had the durable outlived unsubscribe, s2
  // would receive "two" before "three".
  auto events = run({"connect a node-unsub", "subscribe a s ch durable=d", "publish a ch one",
                     "wait-messages s 1", "unsubscribe s", "publish a ch two",
                     "subscribe a s2 ch durable=d", "publish a ch three", "wait-messages s2 1"});
  EXPECT_EQ(stepError(events, ""), std::nullopt);
  EXPECT_TRUE(has(events, "unsubscribed", "s"));
  EXPECT_EQ(received(events, "s"), std::vector<std::string>{"one"});
  EXPECT_EQ(received(events, "s2"), std::vector<std::string>{"three"});
}

TEST_F(DevServerNode, ClientReportsPingFailureWhenTheServerStops) {
  // Spawned rather than run to its end, because the server has to stop while the client is
  // connected. The "ready" line tells when that point is reached.
  auto p = Process::Spawn(
      stan({"connect a node-ping pingInterval=1000 pingMaxOut=2", "print ready", "wait-lost a"}));
  ASSERT_OK(p);
  auto& node = *p;
  ASSERT_TRUE(node->WaitForStdout("\"ready\"")) << node->Stdout() << node->Stderr();
  server->StopDevServer();
  auto end = node->Wait();
  ASSERT_TRUE(end.has_value()) << node->Stdout();
  auto events = parseEvents(node->Stdout());
  // Must be an ASSERT: the iterator found below is dereferenced without a check against end().
  ASSERT_TRUE(has(events, "lost", "a")) << node->Stdout();
  auto lost =
      std::find_if(events.begin(), events.end(), [](const Event& e) { return e.event == "lost"; });
  EXPECT_EQ(lost->error, "stan: connection lost due to PING failure");
}

TEST_F(DevServerNode, SessionSurvivesARestartOfTheNatsServer) {
  auto dir = TempDir::Make();
  ASSERT_TRUE(dir.has_value());
  // The file is a gate: the script waits for it before publishing, and the test creates it only
  // after both the dev server and the client have reported their reconnection.
  std::string go = dir->File("go");
  auto p =
      Process::Spawn(stan({"connect a node-restart", "subscribe a s ch durable=d", "print ready",
                           "wait-file " + go, "publish a ch after", "wait-messages s 1"}));
  ASSERT_OK(p);
  auto& node = *p;
  ASSERT_TRUE(node->WaitForStdout("\"ready\"")) << node->Stdout() << node->Stderr();
  // Both offsets are taken before the restart. Taken later, they could lie behind the very
  // reconnection lines the waits look for.
  size_t devAt = server->DevServerLog().size();
  size_t nodeAt = node->Stdout().size();
  ASSERT_TRUE(server->RestartNats());
  ASSERT_TRUE(server->WaitForDevServerLog("nats: reconnected", kDeadline, devAt));
  ASSERT_TRUE(node->WaitForStdout("\"reconnect\"", kDeadline, nodeAt)) << node->Stdout();
  std::ofstream(go).put('\n');
  auto end = node->Wait();
  ASSERT_TRUE(end.has_value());
  auto events = parseEvents(node->Stdout());
  EXPECT_EQ(stepError(events, ""), std::nullopt) << node->Stdout();
  EXPECT_EQ(received(events, "s"), std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace kelvo::test
