// kelvo over JetStream through faults made for real: a gate's consumer or stream deleted by an
// operator, a server restarted without its store, a cluster without a leader while runs start,
// a waiter frozen with SIGSTOP. Each case counts what the streams hold afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "tests/support/jetstream_fixture.h"

namespace kelvo::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kSuccess =
    R"({"PID":4242,"Success":true,"ExitCode":0,"Comment":"exit status 0"})";

using Seconds = std::chrono::duration<double>;
Seconds since(std::chrono::steady_clock::time_point t) {
  return std::chrono::steady_clock::now() - t;
}

// How many of the lines equal line.
long count(const std::vector<std::string>& lines, const std::string& line) {
  return std::ranges::count(lines, line);
}

// The events of a run of `words` that exited 0: started then terminated, as stored.
void expectBothEventsOnce(const std::vector<std::string>& stored,
                          const std::vector<std::string>& words, const std::string& err) {
  const std::string pid = StartedPID(err);
  EXPECT_THAT(stored, ElementsAre(StartedEvent(words, pid), TerminatedEvent(pid))) << err;
}

using JetStreamFaults = JetStreamTest;

// An operator removes the consumer, or the whole stream, while the gate waits.
struct Removal {
  std::string name;
  std::string mode;  // of jetstream.js
  bool stream;
};

class GateRemoval : public JetStreamTest, public ::testing::WithParamInterface<Removal> {};

TEST_P(GateRemoval, IsToldOnceMadeGoodAndASuccessAfterItOpensTheGate) {
  const Removal& c = GetParam();
  const std::vector<std::string> job = {"/bin/echo", "B runs"};
  auto b = start({"-n", "job-b", "-w", "jobs.a", "-S", "jobs.b", "--", job[0], job[1]});
  ASSERT_TRUE(awaitGate(*b, "jobs.a"));
  const std::string consumer = GateConsumerOf("job-b", "jobs.a");
  const auto removed = std::chrono::steady_clock::now();
  auto del = c.stream ? peer(c.mode, {KelvoStreamOf("jobs.a")})
                      : peer(c.mode, {KelvoStreamOf("jobs.a"), consumer});
  ASSERT_EQ(del.status.String(), "exit status 0") << del.err;

  ASSERT_TRUE(b->WaitForStderr("subscribed again to jobs.a")) << b->Stderr();
  const Seconds back = since(removed);
  const std::string why = c.stream ? "stream " + KelvoStreamOf("jobs.a") + " not found"
                                   : "consumer " + consumer + " not found";
  EXPECT_THAT(Messages(b->Stderr(), "WARNING"),
              ElementsAre("lost the consumer of the gate on jobs.a: " + why + "; making it again"));
  EXPECT_THAT(Messages(b->Stderr(), "INFO"),
              Contains("consumer of the gate made again; subscribed again to jobs.a"));
  EXPECT_THAT(peer("consumers", {KelvoStreamOf("jobs.a")}).out, HasSubstr(consumer + "\n"));
  // Made again as it was: with the text that says whose it is.
  EXPECT_THAT(peer("consumer", {KelvoStreamOf("jobs.a"), consumer}).out,
              testing::AllOf(testing::StartsWith(R"({"description":"kelvo gate: )"),
                             HasSubstr(R"( waits for jobs.a",)")));
  EXPECT_THAT(b->Stderr(), Not(HasSubstr("started command")));

  publish("jobs.a", kSuccess);
  auto status = b->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0");
  EXPECT_EQ(b->Stdout(), "B runs\n");
  EXPECT_EQ(count(Messages(b->Stderr(), "DEBUG"), "jobs.a succeeded"), 1);
  EXPECT_THAT(Messages(b->Stderr(), "WARNING"), testing::SizeIs(1));
  expectBothEventsOnce(storedData("jobs.b"), job, b->Stderr());
  std::printf("%s: gate back %.1f s after the removal\n", c.name.c_str(), back.count());
}

INSTANTIATE_TEST_SUITE_P(Operator, GateRemoval,
                         ::testing::Values(Removal{"ConsumerDeleted", "delete-consumer", false},
                                           Removal{"StreamDeleted", "delete-stream", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(JetStreamFaults, AnEndEventAfterAServerCameBackWithoutItsStoreMakesItsStreamAgain) {
  const std::vector<std::string> job = {"/bin/sh", "-c", waitForFile("go")};
  auto a = start({"-S", "jobs.a", "--", job[0], job[1], job[2]});
  ASSERT_TRUE(a->WaitForStderr("started command"));
  // The started event is published after that line: once it is stored, only the end event
  // meets the store that is lost.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (storedData("jobs.a").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_THAT(storedData("jobs.a"), testing::SizeIs(1));
  servers->Kill(0);
  servers->WipeStore(0);
  ASSERT_TRUE(servers->Restart(0)) << servers->Log(0);
  const auto ended = std::chrono::steady_clock::now();
  touch("go");
  auto status = a->Wait(60s);
  ASSERT_TRUE(status);
  const Seconds took = since(ended);
  EXPECT_EQ(status->String(), "exit status 0");
  EXPECT_THAT(Messages(a->Stderr(), "WARNING"), IsEmpty());
  EXPECT_THAT(Messages(a->Stderr(), "INFO"), ElementsAre("no stream took jobs.a; made stream " +
                                                         KelvoStreamOf("jobs.a") + " again"));
  // The started event went with the store; the end event is there once.
  EXPECT_THAT(storedData("jobs.a"), ElementsAre(TerminatedEvent(StartedPID(a->Stderr()))));
  std::printf("end event stored %.1f s after the job's end\n", took.count());
}

TEST_F(JetStreamFaults, AGateAndAPublisherGoOnThroughAServerRestartedWithoutItsStore) {
  const std::vector<std::string> jobA = {"/bin/sh", "-c", waitForFile("go")};
  auto a = start({"-S", "jobs.a", "--", jobA[0], jobA[1], jobA[2]});
  ASSERT_TRUE(a->WaitForStderr("started command"));
  const std::vector<std::string> jobB = {"/bin/echo", "B runs"};
  auto b = start({"-n", "job-b", "-w", "jobs.a", "-S", "jobs.b", "--", jobB[0], jobB[1]});
  ASSERT_TRUE(awaitGate(*b, "jobs.a"));

  servers->Kill(0);
  servers->WipeStore(0);
  ASSERT_TRUE(servers->Restart(0)) << servers->Log(0);
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(b->WaitForStderr("subscribed again to jobs.a")) << b->Stderr();
  const Seconds back = since(restarted);
  EXPECT_THAT(Messages(b->Stderr(), "WARNING"),
              ElementsAre("lost the consumer of the gate on jobs.a: stream " +
                          KelvoStreamOf("jobs.a") + " not found; making it again"));

  touch("go");  // A's success, published after the gate is back
  ASSERT_TRUE(a->Wait(60s));
  auto status = b->Wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0");
  EXPECT_EQ(b->Stdout(), "B runs\n");
  EXPECT_EQ(count(Messages(b->Stderr(), "DEBUG"), "jobs.a succeeded"), 1);
  EXPECT_THAT(Messages(a->Stderr(), "WARNING"), IsEmpty());
  EXPECT_THAT(Messages(b->Stderr(), "WARNING"), testing::SizeIs(1));
  // A's started event went with the store; its end event is there once, and both of B's.
  auto onA = storedData("jobs.a");
  EXPECT_EQ(count(onA, TerminatedEvent(StartedPID(a->Stderr()))), 1);
  EXPECT_EQ(std::ranges::count_if(onA, [](auto& d) { return d.find("PID") == 0; }), 0);
  expectBothEventsOnce(storedData("jobs.b"), jobB, b->Stderr());
  std::printf("gate back %.1f s after the restart\n", back.count());
}

// A waiter that froze (SIGSTOP) holds its consumer until the server closes its connection as
// stale: ping_max pings unanswered, one each ping_interval in which nothing else reached it.
// Nothing is published on the channel meanwhile: a delivery counts as traffic, and the server
// pings no connection that has traffic. Then the frozen run comes back.
class FrozenWaiter : public JetStreamTest {
  JetStreamOptions options() const override {
    return {.config = "ping_interval: \"1s\"\nping_max: 2\n"};
  }
};

TEST_F(FrozenWaiter, HoldsTheGateUntilTheServerDropsItThenTheNextRunTakesItForGood) {
  auto first = start({"-n", "job-b", "-w", "jobs.a", "--", "/bin/echo", "first"});
  ASSERT_TRUE(awaitGate(*first, "jobs.a"));
  ASSERT_TRUE(first->Signal(SIGSTOP));
  const auto frozen = std::chrono::steady_clock::now();

  const std::string marker = dir->File("ran");
  auto refused = run({"-n", "job-b", "-w", "jobs.a", "--", "touch", marker});
  EXPECT_EQ(refused.status.String(), "exit status 1");
  EXPECT_THAT(refused.err, HasSubstr("\nnats: consumer is already bound to a subscription\n"));
  EXPECT_THAT(
      Messages(refused.err, "NOTICE"),
      ElementsAre("another run holds the gate on jobs.a: consumer " +
                  GateConsumerOf("job-b", "jobs.a") + " of stream " + KelvoStreamOf("jobs.a") +
                  " waits for it (a run that froze keeps it until the server closes its "
                  "connection as stale)"));
  EXPECT_FALSE(std::filesystem::exists(marker));

  // Tried again as an operator would, until a run is not refused: one still waiting after
  // five seconds holds the gate (a refusal comes within a fraction of that, also under load).
  std::unique_ptr<Process> second;
  int tries = 0;
  Seconds held{};
  while (!second && since(frozen) < 45s) {
    ++tries;
    held = since(frozen);
    auto p = start({"-n", "job-b", "-w", "jobs.a", "--", "/bin/echo", "second"});
    auto st = p->Wait(5s);
    if (!st) {
      second = std::move(p);
      break;
    }
    ASSERT_EQ(st->String(), "exit status 1") << p->Stderr();
    ASSERT_THAT(p->Stderr(), HasSubstr("consumer is already bound to a subscription"));
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(second) << "still bound after " << since(frozen).count() << " s";
  ASSERT_TRUE(awaitGate(*second, "jobs.a"));
  // Back from its freeze, the first run reconnects on the deliver subject it had: the second
  // took the consumer to its own, so only the second opens. The first learns it at its check
  // after the reconnect: a check made while it reconnects can wait out a request's time-out and
  // then the interval, which under the sanitizers comes near the usual deadline.
  ASSERT_TRUE(first->Signal(SIGCONT));
  ASSERT_TRUE(first->WaitForStderr("another run took the gate on jobs.a over: consumer " +
                                       GateConsumerOf("job-b", "jobs.a") + " delivers to it now",
                                   45s))
      << first->Stderr();
  publish("jobs.a", kSuccess);
  auto status = second->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0");
  EXPECT_EQ(second->Stdout(), "second\n");
  EXPECT_EQ(count(Messages(second->Stderr(), "DEBUG"), "jobs.a succeeded"), 1);
  EXPECT_TRUE(first->Running());
  EXPECT_EQ(first->Kill().Signal(), SIGKILL);
  EXPECT_EQ(first->Stdout(), "");
  EXPECT_EQ(count(Messages(first->Stderr(), "DEBUG"), "jobs.a succeeded"), 0);
  std::printf("frozen waiter held the gate %.1f s (ping_interval 1s, ping_max 2), %d runs\n",
              held.count(), tries);
}

// One node of three up: no leader can be elected, and every stream and consumer request is
// answered "JetStream system temporarily unavailable" or not at all, until another comes back.
class JetStreamElection : public JetStreamTest {
  JetStreamOptions options() const override { return {.nodes = 3}; }

 protected:
  int nodeNamed(const std::string& name) { return std::stoi(name.substr(4)); }
};

TEST_F(JetStreamElection, RunsStartedWithoutALeaderWaitForOneAndReachTheLaunch) {
  auto add = peer("add-stream", {"JOBS", "3", "jobs.>"});
  ASSERT_EQ(add.status.String(), "exit status 0") << add.err;
  auto leader = peer("leader", {"JOBS"});
  ASSERT_EQ(leader.status.String(), "exit status 0") << leader.err;
  // All three stopped and one started again: alone, it cannot elect anyone.
  const int alone = nodeNamed(leader.out);
  const int other = (alone + 1) % 3;
  for (int n = 0; n < 3; ++n) servers->Kill(n);
  ASSERT_TRUE(servers->Restart(alone)) << servers->Log(alone);

  const std::vector<std::string> job = {"/bin/echo", "P runs"};
  auto p = start({"-S", "jobs.p", "--", job[0], job[1]});
  auto w = start({"-n", "w", "-w", "jobs.gate", "-S", "jobs.w", "--", "/bin/echo", "W runs"});
  for (auto* k : {p.get(), w.get()}) {
    ASSERT_TRUE(k->WaitForStderr("; trying again for up to 30s")) << k->Stderr();
  }
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(servers->Restart(other)) << servers->Log(other);

  auto ps = p->Wait(40s);
  ASSERT_TRUE(ps);
  EXPECT_EQ(ps->String(), "exit status 0") << p->Stderr();
  const Seconds took = since(restarted);
  ASSERT_TRUE(awaitGate(*w, "jobs.gate", 40s)) << w->Stderr();
  publish("jobs.gate", kSuccess);
  auto ws = w->Wait();
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->String(), "exit status 0") << w->Stderr();
  EXPECT_EQ(w->Stdout(), "W runs\n");
  for (auto* k : {p.get(), w.get()}) {
    auto warnings = Messages(k->Stderr(), "WARNING");
    ASSERT_THAT(warnings, testing::SizeIs(1)) << k->Stderr();
    EXPECT_THAT(warnings[0],
                testing::MatchesRegex(".*: nats: (timeout|JetStream system temporarily "
                                      "unavailable); trying again for up to 30s"));
  }
  expectBothEventsOnce(storedData("jobs.p"), job, p->Stderr());
  expectBothEventsOnce(storedData("jobs.w"), {"/bin/echo", "W runs"}, w->Stderr());
  std::printf("publisher launched %.1f s after the second node came back\n", took.count());
}

TEST_F(JetStreamElection, ATerminationWhileTheSetUpWaitsForALeaderEndsTheRunWithoutTheJob) {
  auto add = peer("add-stream", {"JOBS", "3", "jobs.>"});
  ASSERT_EQ(add.status.String(), "exit status 0") << add.err;
  for (int n = 0; n < 3; ++n) servers->Kill(n);
  ASSERT_TRUE(servers->Restart(0)) << servers->Log(0);
  const std::string marker = dir->File("ran");
  auto w = start({"-n", "w", "-w", "jobs.gate", "-S", "jobs.w", "--", "touch", marker});
  ASSERT_TRUE(w->WaitForStderr("; trying again for up to 30s")) << w->Stderr();
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(w->Signal(SIGTERM));
  auto status = w->Wait();
  ASSERT_TRUE(status);
  const Seconds took = since(sent);
  EXPECT_EQ(status->String(), "signal 15") << w->Stderr();
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Within one request's wait, not the whole budget.
  EXPECT_LT(took, 15s);
  ASSERT_TRUE(servers->Restart(1)) << servers->Log(1);
  EXPECT_THAT(storedData("jobs.w"), IsEmpty());
  std::printf("a termination during the set-up's tries took effect after %.1f s\n", took.count());
}

TEST_F(JetStreamElection, RunsStartedAsTheStreamLeaderIsKilledAllReachTheLaunch) {
  auto add = peer("add-stream", {"JOBS", "3", "jobs.>"});
  ASSERT_EQ(add.status.String(), "exit status 0") << add.err;
  auto leader = peer("leader", {"JOBS"});
  ASSERT_EQ(leader.status.String(), "exit status 0") << leader.err;
  const int down = nodeNamed(leader.out);

  constexpr int kRuns = 4;
  std::vector<std::unique_ptr<Process>> runs;
  const auto killed = std::chrono::steady_clock::now();
  servers->Kill(down);
  for (int i = 0; i < kRuns; ++i) {
    const std::string n = std::to_string(i);
    runs.push_back(i % 2 == 0 ? start({"-S", "jobs.p" + n, "--", "/bin/echo", n})
                              : start({"-n", "w" + n, "-w", "jobs.gate", "-S", "jobs.w" + n, "--",
                                       "/bin/echo", n}));
  }
  for (int i = 1; i < kRuns; i += 2) {
    ASSERT_TRUE(awaitGate(*runs[i], "jobs.gate", 40s)) << runs[i]->Stderr();
  }
  publish("jobs.gate", kSuccess);
  int warned = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto st = runs[i]->Wait(40s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->String(), "exit status 0") << runs[i]->Stderr();
    const std::string n = std::to_string(i);
    EXPECT_EQ(runs[i]->Stdout(), n + "\n");
    expectBothEventsOnce(storedData((i % 2 == 0 ? "jobs.p" : "jobs.w") + n), {"/bin/echo", n},
                         runs[i]->Stderr());
    auto warnings = Messages(runs[i]->Stderr(), "WARNING");
    EXPECT_LE(warnings.size(), 1u) << runs[i]->Stderr();
    warned += int(warnings.size());
  }
  std::printf("%d runs through the leader's death in %.1f s, %d of them warned\n", kRuns,
              since(killed).count(), warned);
}

}  // namespace
}  // namespace kelvo::test
