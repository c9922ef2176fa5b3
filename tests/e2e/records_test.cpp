// What a run leaves on JetStream beside its events' bytes, read back by a third-party client (the
// npm package nats): the headers that pair a run's events and name the successes that released
// it, and the record of a waiting run in the bucket KELVO_WAITING; and the line a run says when
// it starts waiting, over both transports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <map>
#include <thread>

#include "tests/support/assertions.h"
#include "tests/support/jetstream_fixture.h"
#include "tests/support/kelvo_runner.h"
#include "tests/support/kelvo_test.h"
#include "tests/support/process_fixture.h"
#include "tests/support/servers.h"

namespace kelvo::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr std::string_view kNew = " (a new gate: earlier events do not count)";

struct Headed {
  std::uint64_t seq = 0;
  std::map<std::string, std::string> headers;
};

// One message of the bucket, as the client reads it.
struct Entry {
  std::string key, op, value;
};

class Records : public JetStreamTest {
 protected:
  RunResult records(std::vector<std::string> args) {
    args.insert(args.begin(), {NodePath(), NodeDir() + "/records.js"});
    return RunProgram(Program(std::move(args), {}, NodeDir()), 60s);
  }
  std::vector<Headed> headers(const std::string& subject) {
    auto r = records({"headers", servers->URL(), subject});
    EXPECT_EQ(r.status.String(), "exit status 0") << r.err;
    std::vector<Headed> out;
    for (auto& d : JsonLines(r.out)) {
      Headed h;
      h.seq = d["seq"].GetUint64();
      for (auto& m : d["headers"].GetObject()) h.headers[m.name.GetString()] = m.value.GetString();
      out.push_back(std::move(h));
    }
    return out;
  }
  std::vector<Entry> waiting() {
    auto r = records({"waiting", servers->URL()});
    EXPECT_EQ(r.status.String(), "exit status 0") << r.err;
    std::vector<Entry> out;
    for (auto& d : JsonLines(r.out)) {
      out.push_back({d["key"].GetString(), d["op"].GetString(), d["value"].GetString()});
    }
    return out;
  }
  // The bucket's entries once one satisfies pred (the record is put from a thread of the run's).
  std::vector<Entry> waitingOnce(const std::function<bool(const Entry&)>& pred) {
    auto end = std::chrono::steady_clock::now() + kDeadline;
    std::vector<Entry> entries;
    while (std::chrono::steady_clock::now() < end) {
      entries = waiting();
      if (std::ranges::any_of(entries, pred)) return entries;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no such entry in KELVO_WAITING";
    return entries;
  }
};

// A record's gates, each as "channel stream consumer open[:sequence]".
std::vector<std::string> gatesOf(const rapidjson::Document& record) {
  std::vector<std::string> out;
  for (const auto& g : record["gates"].GetArray()) {
    std::string gate = std::string(g["channel"].GetString()) + " " + g["stream"].GetString() + " " +
                       g["consumer"].GetString() + " " + (g["open"].GetBool() ? "open" : "shut");
    if (g.HasMember("sequence")) gate += ":" + std::to_string(g["sequence"].GetUint64());
    out.push_back(gate);
  }
  return out;
}

std::string gate(const std::string& channel, const std::string& state) {
  return channel + " " + KelvoStreamOf(channel) + " " + GateConsumerOf("report", channel) + " " +
         state;
}

TEST_F(Records, HeadersPairARunsEventsAndNameTheSuccessThatReleasedIt) {
  auto b = start({"-n", "report", "-S", "jobs.b", "-w", "jobs.a", "--", "sh", "-c", "sleep 0.3"});
  ASSERT_TRUE(awaitGate(*b, "jobs.a"));
  ASSERT_TRUE(b->WaitForStderr("[INFO]: waiting for a success on jobs.a")) << b->Stderr();
  auto a = run({"-S", "jobs.a", "--", "true"});
  ASSERT_EQ(a.status.String(), "exit status 0") << a.err;
  auto status = b->Wait();
  ASSERT_TRUE(status);
  ASSERT_EQ(status->String(), "exit status 0") << b->Stderr();
  EXPECT_THAT(Messages(b->Stderr(), "INFO"),
              ElementsAre("waiting for a success on jobs.a" + std::string(kNew)));

  const auto upstream = headers("jobs.a");  // the probes' failures, then A's two events
  const auto events = headers("jobs.b");
  ASSERT_EQ(events.size(), 2u);
  ASSERT_GE(upstream.size(), 2u);
  auto started = events[0].headers, ended = events[1].headers;
  EXPECT_THAT(started["Kelvo-Run"], MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(ended["Kelvo-Run"], started["Kelvo-Run"]);
  EXPECT_EQ(started["Nats-Msg-Id"], started["Kelvo-Run"] + "-1");
  EXPECT_EQ(started["Kelvo-Host"], HostName());
  EXPECT_EQ(ended["Kelvo-Host"], HostName());
  // A's terminated event, the last on jobs.a, opened B's gate.
  EXPECT_EQ(started["Kelvo-After"], "jobs.a:" + std::to_string(upstream.back().seq));
  EXPECT_FALSE(started.contains("Kelvo-Elapsed"));
  EXPECT_FALSE(ended.contains("Kelvo-After"));
  ASSERT_TRUE(ended.contains("Kelvo-Elapsed"));
  const long long elapsed = std::stoll(ended["Kelvo-Elapsed"]);
  EXPECT_GE(elapsed, 300);
  EXPECT_LT(elapsed, 60000);

  // A ran without gates: paired the same way, released by nothing.
  auto aStarted = upstream[upstream.size() - 2].headers, aEnded = upstream.back().headers;
  EXPECT_THAT(aStarted["Kelvo-Run"], MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(aStarted["Kelvo-Run"], started["Kelvo-Run"]);
  EXPECT_EQ(aEnded["Kelvo-Run"], aStarted["Kelvo-Run"]);
  EXPECT_FALSE(aStarted.contains("Kelvo-After"));
  EXPECT_THAT(aEnded["Kelvo-Elapsed"], MatchesRegex("[0-9]+"));
  // The probes' own failures carry none of kelvo's headers.
  EXPECT_FALSE(upstream.front().headers.contains("Kelvo-Run"));
}

// A success published by hand is paired and placed as a run's events are.
TEST_F(Records, ASuccessPublishedBySucceedNamesItsHost) {
  auto r =
      RunProgram(Program({KelvoEventsPath(), "-s", servers->URL(), "succeed", "--yes", "jobs.a"},
                         {"KELVO_TRANSPORT=jetstream"}));
  ASSERT_EQ(r.status.String(), "exit status 0") << r.err;
  const auto events = headers("jobs.a");
  ASSERT_EQ(events.size(), 1u);
  auto published = events[0].headers;
  EXPECT_THAT(published["Kelvo-Run"], MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(published["Kelvo-Host"], HostName());
  EXPECT_FALSE(published.contains("Kelvo-Elapsed"));
}

TEST_F(Records, AWaitingRunIsRecordedWithItsGatesUntilItRuns) {
  auto b = start({"-n", "report", "-S", "jobs.b", "-w", "jobs.a", "-w", "jobs.c", "--", "true"});
  ASSERT_TRUE(awaitGate(*b, "jobs.a"));
  ASSERT_TRUE(awaitGate(*b, "jobs.c"));
  auto entries = waitingOnce([](const Entry& e) { return e.op == "PUT"; });
  ASSERT_EQ(entries.size(), 1u);
  rapidjson::Document record;
  record.Parse(entries[0].value.c_str());
  ASSERT_TRUE(record.IsObject()) << entries[0].value;
  std::vector<std::string> names;
  for (const auto& m : record.GetObject()) names.emplace_back(m.name.GetString());
  EXPECT_THAT(names, ElementsAre("run", "subject", "durable", "host", "pid", "since", "gates"));
  const std::string run = record["run"].GetString();
  EXPECT_THAT(run, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(entries[0].key, run);
  EXPECT_EQ(std::string(record["subject"].GetString()), "jobs.b");
  EXPECT_EQ(std::string(record["durable"].GetString()), "report");
  EXPECT_EQ(std::string(record["host"].GetString()), HostName());
  EXPECT_EQ(record["pid"].GetInt(), b->PID());
  EXPECT_THAT(std::string(record["since"].GetString()),
              MatchesRegex("20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]"
                           "\\.[0-9][0-9][0-9]Z"));
  EXPECT_THAT(gatesOf(record), ElementsAre(gate("jobs.a", "shut"), gate("jobs.c", "shut")));
  EXPECT_THAT(Messages(b->Stderr(), "INFO"),
              ElementsAre("waiting for a success on jobs.a" + std::string(kNew) + ", jobs.c" +
                          std::string(kNew)));

  // One gate opens: the record says so, with the success's sequence.
  publish("jobs.a", kSuccess);
  const std::string opened = "jobs.a " + KelvoStreamOf("jobs.a") + " " +
                             GateConsumerOf("report", "jobs.a") +
                             " open:" + std::to_string(stored("jobs.a").back().seq);
  entries = waitingOnce([&](const Entry& e) {
    rapidjson::Document d;
    d.Parse(e.value.c_str());
    return e.op == "PUT" && d.IsObject() && gatesOf(d)[0] == opened;
  });
  ASSERT_EQ(entries.size(), 1u);
  record.Parse(entries[0].value.c_str());
  EXPECT_THAT(gatesOf(record), ElementsAre(opened, gate("jobs.c", "shut")));

  // The last opens: the run goes ahead and takes its record back.
  publish("jobs.c", kSuccess);
  auto status = b->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0") << b->Stderr();
  entries = waiting();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].key, run);
  EXPECT_EQ(entries[0].op, "DEL");
  EXPECT_EQ(headers("jobs.b")[0].headers["Kelvo-After"],
            "jobs.a:" + opened.substr(opened.rfind(':') + 1) +
                ",jobs.c:" + std::to_string(stored("jobs.c").back().seq));
}

// A gate that exists is resumed: earlier events do count for it, so the line has no note; gates
// that all open on what was stored meanwhile leave no record and no line.
TEST_F(Records, AResumedGateHasNoNoteAndARunReleasedAtOnceRecordsNothing) {
  const std::vector<std::string> job = {"-n", "report", "-S", "jobs.b",
                                        "-w", "jobs.a", "--", "true"};
  auto first = start(job);
  ASSERT_TRUE(awaitGate(*first, "jobs.a"));
  waitingOnce([](const Entry& e) { return e.op == "PUT"; });
  publish("jobs.a", kSuccess);
  ASSERT_TRUE(first->Wait());
  const auto afterFirst = waiting();
  ASSERT_EQ(afterFirst.size(), 1u);

  publish("jobs.a", kSuccess);
  auto replayed = run(job);
  EXPECT_EQ(replayed.status.String(), "exit status 0") << replayed.err;
  EXPECT_THAT(Messages(replayed.err, "INFO"), IsEmpty());
  const auto afterReplayed = waiting();
  ASSERT_EQ(afterReplayed.size(), 1u);
  EXPECT_EQ(afterReplayed[0].key, afterFirst[0].key);

  auto third = start(job);
  ASSERT_TRUE(third->WaitForStderr("[INFO]: waiting for a success on jobs.a\n")) << third->Stderr();
  EXPECT_EQ(third->Stop().String(), "signal 15");
}

// A run that gives up before its launch takes its record back; with KELVO_WAIT_MAX_AGE a new gate
// starts in the past, and the line says how far.
TEST_F(Records, ARunThatGivesUpTakesItsRecordBack) {
  auto r = run({"-S", "jobs.b", "-w", "jobs.a", "--", "true"},
               {"KELVO_WAIT_TIMEOUT=3s", "KELVO_WAIT_MAX_AGE=90m"});
  EXPECT_EQ(r.status.String(), "exit status 1") << r.err;
  EXPECT_THAT(
      Messages(r.err, "INFO"),
      ElementsAre(
          "waiting for a success on jobs.a (a new gate: only events of the last 90m count)"));
  const auto entries = waiting();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].op, "DEL");
  EXPECT_THAT(Messages(r.err, "WARNING"), IsEmpty());
}

// Three nodes, every stream and the bucket on all of them.
class RecordsOnACluster : public Records {
 protected:
  JetStreamOptions options() const override { return {.nodes = 3}; }
};

TEST_F(RecordsOnACluster, TheRecordsAreKeptAsOnOneServer) {
  const std::vector<std::string> env = {"KELVO_STREAM_REPLICAS=3"};
  auto b = start({"-n", "report", "-S", "jobs.b", "-w", "jobs.a", "--", "true"}, env);
  ASSERT_TRUE(awaitGate(*b, "jobs.a", 60s)) << b->Stderr();
  auto entries = waitingOnce([](const Entry& e) { return e.op == "PUT"; });
  ASSERT_EQ(entries.size(), 1u);
  auto a = run({"-S", "jobs.a", "--", "true"}, env);
  ASSERT_EQ(a.status.String(), "exit status 0") << a.err;
  auto status = b->Wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0") << b->Stderr();
  const auto events = headers("jobs.b");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].headers.at("Kelvo-After"),
            "jobs.a:" + std::to_string(headers("jobs.a").back().seq));
  EXPECT_EQ(events[1].headers.at("Kelvo-Run"), entries[0].key);
  entries = waiting();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].op, "DEL");
  EXPECT_THAT(peer("streams", {}).out,
              HasSubstr(R"({"name":"KV_KELVO_WAITING","subjects":["$KV.KELVO_WAITING.>"],)"
                        R"("replicas":3,)"));
}

// NATS Streaming cannot tell a new durable from an old one: the line names the channels alone.
using RecordsOnStreaming = KelvoTest;

TEST_F(RecordsOnStreaming, TheLineNamesTheChannelsAlone) {
  auto b = start({"-S", "jobs.b", "-w", "jobs.a", "-w", "jobs.c", "--", "true"});
  ASSERT_TRUE(AwaitGate(*peer, *b, "jobs.a"));
  ASSERT_TRUE(b->WaitForStderr("[INFO]: waiting for a success on jobs.a, jobs.c\n")) << b->Stderr();
  EXPECT_EQ(b->Stop().String(), "signal 15");
  EXPECT_THAT(b->Stderr(), Not(HasSubstr("a new gate")));
}

}  // namespace
}  // namespace kelvo::test
