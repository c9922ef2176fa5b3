// The fixture of the tests that run kelvo over JetStream: nats-server -js (one node or a routed
// cluster) of their own, the npm client nats (tests/e2e/node/jetstream.js) as the third party
// that publishes successes, reads back what the streams hold and plays the operator, and a
// temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/assertions.h"
#include "tests/support/kelvo_runner.h"
#include "tests/support/process_fixture.h"
#include "tests/support/server_fixture.h"
#include "tests/support/servers.h"

namespace kelvo::test {

// One message as the third-party client reads it back from its stream.
struct StoredMessage {
  std::string stream;
  std::uint64_t seq = 0;
  std::string msgId;
  std::string data;
};

// The objects of a text of JSON lines; other lines are skipped.
inline std::vector<rapidjson::Document> JsonLines(const std::string& text) {
  std::vector<rapidjson::Document> docs;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    rapidjson::Document d;
    d.Parse(line.c_str());
    if (!d.HasParseError() && d.IsObject()) docs.push_back(std::move(d));
  }
  return docs;
}

// The stream kelvo makes for a subject no stream captures, and a gate's consumer name, worked
// out as a peer would.
inline std::string KelvoStreamOf(std::string_view subject) {
  return "KELVO_" + Sha1Hex(subject).substr(0, 16);
}
inline std::string GateConsumerOf(const std::string& durable, std::string_view channel) {
  return durable + "-" + Sha1Hex(channel).substr(0, 12);
}

class JetStreamTest : public ::testing::Test {
 protected:
  virtual JetStreamOptions options() const { return {}; }

  void SetUp() override {
    servers = StartJetStreamServers(options());
    ASSERT_TRUE(servers);
    auto d = TempDir::Make();
    ASSERT_OK(d);
    dir = std::make_unique<TempDir>(std::move(*d));
  }

  ProcessOptions kelvo(std::vector<std::string> rest, std::vector<std::string> env = {}) {
    return OverJetStream(*servers, KelvoPath(), std::move(rest), std::move(env));
  }
  std::unique_ptr<Process> start(std::vector<std::string> rest, std::vector<std::string> env = {}) {
    return StartProgram(kelvo(std::move(rest), std::move(env)));
  }
  RunResult run(std::vector<std::string> rest, std::vector<std::string> env = {}) {
    return RunProgram(kelvo(std::move(rest), std::move(env)));
  }

  // The third-party client: node jetstream.js MODE URL ARGS...
  RunResult peer(std::string mode, std::vector<std::string> args) {
    return peerAt(servers->URL(), std::move(mode), std::move(args));
  }
  // The same through the servers of url alone.
  RunResult peerAt(const std::string& url, std::string mode, std::vector<std::string> args) {
    args.insert(args.begin(), {NodePath(), NodeDir() + "/jetstream.js", mode, url});
    return RunProgram(Program(std::move(args), {}, NodeDir()), 60s);
  }
  void publish(const std::string& subject, std::string_view data) {
    auto r = peer("publish", {subject, std::string(data)});
    ASSERT_EQ(r.status.String(), "exit status 0") << r.err;
  }
  std::vector<StoredMessage> stored(const std::string& subject) {
    return storedAt(servers->URL(), subject);
  }
  std::vector<StoredMessage> storedAt(const std::string& url, const std::string& subject) {
    auto r = peerAt(url, "read", {subject});
    EXPECT_EQ(r.status.String(), "exit status 0") << r.err;
    std::vector<StoredMessage> out;
    for (auto& d : JsonLines(r.out)) {
      std::string data;
      const std::string hex = d["hex"].GetString();
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        data += char(std::stoi(hex.substr(i, 2), nullptr, 16));
      out.push_back({d["stream"].GetString(), d["seq"].GetUint64(), d["msgId"].GetString(), data});
    }
    return out;
  }
  std::vector<std::string> streamNames() {
    std::vector<std::string> names;
    for (auto& d : JsonLines(peer("streams", {}).out)) names.emplace_back(d["name"].GetString());
    return names;
  }
  // The data of every message stored on subject, oldest first.
  std::vector<std::string> storedData(const std::string& subject) {
    std::vector<std::string> data;
    for (auto& m : stored(subject)) data.push_back(m.data);
    return data;
  }

  // Publishes a failed end on channel until the waiting instance logs a message received on it,
  // which proves that its consumer is in place. The publication fails until a stream exists.
  bool awaitGate(Process& waiter, const std::string& channel,
                 std::chrono::milliseconds deadline = kDeadline) {
    const std::string seen = "subject:\"" + channel + "\"";
    const size_t from = waiter.Stderr().size();
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end && waiter.Running()) {
      peer("publish", {channel, R"({"Success":false})"});
      if (waiter.WaitForStderr(seen, 100ms, from)) return true;
    }
    return false;
  }

  std::string waitForFile(const std::string& name) {
    return "while [ ! -e " + dir->File(name) + " ]; do sleep 0.02; done";
  }
  void touch(const std::string& name) { std::ofstream(dir->File(name)).put('\n'); }

  std::unique_ptr<JetStreamServers> servers;
  std::unique_ptr<TempDir> dir;
};

}  // namespace kelvo::test
