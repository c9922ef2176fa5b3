// Waits steered from the environment, over both transports (the dev server for NATS Streaming,
// nats-server -js for JetStream): KELVO_WAIT_TIMEOUT ends a wait that lasts too long,
// KELVO_WAIT_FAILED=skip carries an upstream failure down the chain, KELVO_WAIT_MAX_AGE counts
// only fresh successes; malformed values are refused before anything is connected or run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "tests/support/assertions.h"
#include "tests/support/jetstream_fixture.h"
#include "tests/support/kelvo_runner.h"
#include "tests/support/process_fixture.h"
#include "tests/support/server_fixture.h"
#include "tests/support/servers.h"
#include "tests/support/streaming_client.h"

namespace kelvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A started event: it opens no gate and is no failure, so it proves a gate is in place even
// where a failure would end the wait.
constexpr std::string_view kProbe = R"({"Command":["probe"],"PID":1})";

// The transport is the parameter: the value of KELVO_TRANSPORT.
class WaitSteer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    servers = StartTransportServers(GetParam());
    ASSERT_TRUE(servers.Started());
    if (streaming()) {
      auto c = StreamingClient::Connect(servers.URL(), servers.streaming->ClusterID(), PeerID());
      ASSERT_OK(c);
      client = std::move(*c);
    }
    auto d = TempDir::Make();
    ASSERT_OK(d);
    dir = std::make_unique<TempDir>(std::move(*d));
  }

  bool streaming() const { return servers.streaming != nullptr; }

  // kelvo (or kelvo-events) on the servers with rest, and env on top of the transport's
  // settings; no KELVO_WAIT_* or KELVO_EXIT but those given.
  ProcessOptions program(const std::string& path, std::vector<std::string> rest,
                         std::vector<std::string> env = {}) const {
    rest.insert(rest.begin(), path);
    std::vector<std::string> all = servers.Environment();
    if (streaming()) all.push_back("KELVO_TRANSPORT=stan");
    all.insert(all.end(), env.begin(), env.end());
    ProcessOptions options = Program(std::move(rest), std::move(all));
    options.unset = {"KELVO_WAIT_TIMEOUT", "KELVO_WAIT_MAX_AGE", "KELVO_WAIT_FAILED", "KELVO_EXIT"};
    return options;
  }
  std::unique_ptr<Process> start(std::vector<std::string> rest, std::vector<std::string> env = {}) {
    return StartProgram(program(KelvoPath(), std::move(rest), std::move(env)));
  }
  RunResult run(std::vector<std::string> rest, std::vector<std::string> env = {}) {
    return RunProgram(program(KelvoPath(), std::move(rest), std::move(env)));
  }

  // A third party's message; on JetStream a stream must take the subject already.
  void publish(const std::string& subject, std::string_view data) {
    if (streaming()) {
      ASSERT_OK(client->Publish(subject, data));
      return;
    }
    auto r = RunProgram(Program({NodePath(), NodeDir() + "/jetstream.js", "publish", servers.URL(),
                                 subject, std::string(data)},
                                {}, NodeDir()),
                        60s);
    ASSERT_EQ(r.status.String(), "exit status 0") << r.err;
  }

  struct Stored {
    std::string data;
    std::int64_t ns = 0;  // the server's time of storing it
  };
  // Every message stored on subject, oldest first.
  std::vector<Stored> stored(const std::string& subject) {
    std::vector<Stored> out;
    if (streaming()) {
      auto h = client->History(subject);
      EXPECT_OK(h);
      if (!h || h->empty()) return out;
      SubSettings fromFirst;
      fromFirst.start = SubSettings::First;
      auto sub = client->Subscribe(subject, fromFirst);
      EXPECT_OK(sub);
      if (!sub) return out;
      EXPECT_TRUE((*sub)->WaitFor(h->size()));
      for (const Received& m : (*sub)->Got()) {
        if (out.size() < h->size()) out.push_back({m.data, m.timestamp});
      }
      return out;
    }
    auto r = RunProgram(
        Program({NodePath(), NodeDir() + "/jetstream.js", "read", servers.URL(), subject}, {},
                NodeDir()),
        60s);
    for (auto& d : JsonLines(r.out)) {
      std::string bytes;
      const std::string hex = d["hex"].GetString();
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
      out.push_back({bytes, std::stoll(d["ns"].GetString())});
    }
    return out;
  }
  // The data of every message stored on subject, oldest first.
  std::vector<std::string> history(const std::string& subject) {
    std::vector<std::string> data;
    for (auto& m : stored(subject)) data.push_back(m.data);
    return data;
  }
  // When the server stored the last message on subject that is not a probe.
  std::int64_t storedAt(const std::string& subject) {
    std::int64_t at = 0;
    for (auto& m : stored(subject))
      if (m.data != kProbe) at = m.ns;
    return at;
  }

  // Publishes started events on channel until the waiting kelvo logs one received, which proves
  // its gate's subscription is in place. On JetStream the publication fails until the waiter
  // has made the channel's stream.
  bool awaitGate(Process& waiter, const std::string& channel) {
    const std::string seen = "subject:\"" + channel + "\"";
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end && waiter.Running()) {
      if (streaming()) {
        IgnoreResult(client->Publish(channel, kProbe));
      } else {
        RunProgram(Program({NodePath(), NodeDir() + "/jetstream.js", "publish", servers.URL(),
                            channel, std::string(kProbe)},
                           {}, NodeDir()),
                   60s);
      }
      if (waiter.WaitForStderr(seen, 200ms)) return true;
    }
    return false;
  }

  template <class T>
  static void IgnoreResult(const T&) {}

  TransportServers servers;
  std::unique_ptr<StreamingClient> client;
  std::unique_ptr<TempDir> dir;
};

TEST_P(WaitSteer, AMalformedValueIsRefusedBeforeAnythingIsConnectedOrRun) {
  const std::string ran = dir->File("ran");
  const std::string want = " (want a duration such as 90s, 15m, 2h, 1h30m or 7d)";
  struct Case {
    std::string setting;
    std::string text;
  } cases[] = {
      {"KELVO_WAIT_TIMEOUT=2 h", R"(invalid KELVO_WAIT_TIMEOUT "2 h")" + want},
      {"KELVO_WAIT_TIMEOUT=90", R"(invalid KELVO_WAIT_TIMEOUT "90")" + want},
      {"KELVO_WAIT_TIMEOUT=0s", R"(invalid KELVO_WAIT_TIMEOUT "0s")" + want},
      {"KELVO_WAIT_MAX_AGE=1.5h", R"(invalid KELVO_WAIT_MAX_AGE "1.5h")" + want},
      {"KELVO_WAIT_MAX_AGE=7D", R"(invalid KELVO_WAIT_MAX_AGE "7D")" + want},
      {"KELVO_WAIT_FAILED=Skip", R"(unknown KELVO_WAIT_FAILED "Skip" (want skip or wait))"},
      {"KELVO_WAIT_FAILED=fail", R"(unknown KELVO_WAIT_FAILED "fail" (want skip or wait))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto r = run({"-S", "refused", "-w", "jobs.a", "--", "/bin/sh", "-c", "touch " + ran},
                 {c.setting, "KELVO_EXIT=job"});
    EXPECT_EQ(r.status.String(), "exit status 1");
    // The refusal alone: not even the DEBUG line of a connection.
    EXPECT_EQ(r.err, c.text + "\n");
    EXPECT_THAT(r.out, IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(ran));
  }
  if (streaming()) {
    EXPECT_THAT(history("refused"), IsEmpty());
  } else {
    // Not even the reporting subject's stream was made.
    auto r = RunProgram(
        Program({NodePath(), NodeDir() + "/jetstream.js", "streams", servers.URL()}, {}, NodeDir()),
        60s);
    EXPECT_EQ(r.status.String(), "exit status 0") << r.err;
    EXPECT_THAT(JsonLines(r.out), IsEmpty());
  }
}

// The time limit, counted from kelvo's start: the line names only the channels still shut, in
// the order waited on; nothing runs or is published; the durable keeps its position, so a
// success published after the time-out is replayed to the next run.
TEST_P(WaitSteer, ATimedOutWaitEndsWithOneLineAndTheDurableKeepsItsPosition) {
  const std::vector<std::string> command = {"--", "/bin/echo", "B runs"};
  std::vector<std::string> args = {"-n",     "steer", "-S",     "jobs.b", "-w",
                                   "jobs.a", "-w",    "jobs.x", "-w",     "jobs.c"};
  args.insert(args.end(), command.begin(), command.end());
  const auto since = std::chrono::steady_clock::now();
  auto b = start(args, {"KELVO_WAIT_TIMEOUT=8s", "KELVO_EXIT=job"});
  ASSERT_TRUE(awaitGate(*b, "jobs.x")) << b->Stderr();
  publish("jobs.x", kSuccess);
  auto status = b->Wait();
  const auto waited = std::chrono::steady_clock::now() - since;
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 1");
  EXPECT_GE(waited, 8s);
  EXPECT_THAT(b->Stderr(), ::testing::HasSubstr("jobs.x succeeded"));
  EXPECT_THAT(Messages(b->Stderr(), "ERROR"),
              ElementsAre("gave up waiting after 8s: no success on jobs.a, jobs.c"));
  EXPECT_THAT(Messages(b->Stderr(), "NOTICE"), IsEmpty());
  EXPECT_THAT(b->Stdout(), IsEmpty());
  EXPECT_THAT(history("jobs.b"), IsEmpty());

  publish("jobs.a", kSuccess);
  std::vector<std::string> again = {"-n", "steer", "-S", "jobs.b", "-w", "jobs.a"};
  again.insert(again.end(), command.begin(), command.end());
  auto r = run(again, {"KELVO_WAIT_TIMEOUT=8s"});
  EXPECT_EQ(r.status.String(), "exit status 0") << r.err;
  EXPECT_EQ(r.out, "B runs\n");
  EXPECT_EQ(history("jobs.b").size(), 2u);
}

// A time limit changes nothing for the signals that end a waiting run at once.
TEST_P(WaitSteer, ASignalEndsAWaitWithATimeLimitAtOnce) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string subject = "gated." + std::to_string(sig);
    auto waiter = start({"-S", subject, "-w", "never", "--", "/bin/true"},
                        {"KELVO_WAIT_TIMEOUT=1h", "KELVO_WAIT_FAILED=skip"});
    ASSERT_TRUE(awaitGate(*waiter, "never")) << waiter->Stderr();
    ASSERT_TRUE(waiter->Signal(sig));
    auto status = waiter->Wait(5s);
    ASSERT_TRUE(status) << "still waiting after the signal";
    EXPECT_EQ(status->Signal(), sig) << status->String();
    EXPECT_THAT(Messages(waiter->Stderr(), "ERROR"), IsEmpty());
    EXPECT_THAT(history(subject), IsEmpty());
  }
}

// The chain A -> B -> C with KELVO_WAIT_FAILED=skip below A: A's failure ends B, whose skip event
// ends C, each publishing a plain failed end on its own subject; D, waiting on A without skip,
// waits on for a success. The figures (failure to each end) are printed for bench/RESULTS.md.
TEST_P(WaitSteer, AFailureTravelsDownAChainThatSkips) {
  struct Case {
    std::string name;
    std::string prefix;    // the subjects are PREFIX.a, .b, .c and .d
    std::string failure;   // published on PREFIX.a by a third party; empty: a kelvo job fails
    std::string exitMode;  // KELVO_EXIT
    std::string reason;    // as B names A's failure
  } cases[] = {
      {"a failed end", "jobs",
       R"({"PID":7,"Success":false,"ExitCode":3,"Comment":"exit status 3"})", "", "exit status 3"},
      {"a kelvo job that failed", "chain", "", "job",
       "the job failed (an exit status other than 0, or a signal)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = c.prefix + ".a", b = c.prefix + ".b", cc = c.prefix + ".c",
                      d = c.prefix + ".d";
    std::vector<std::string> skip = {"KELVO_WAIT_FAILED=skip"};
    if (!c.exitMode.empty()) skip.push_back("KELVO_EXIT=" + c.exitMode);
    auto jobB = start({"-w", a, "-S", b, "--", "/bin/echo", "B runs"}, skip);
    auto jobC = start({"-w", b, "-S", cc, "--", "/bin/echo", "C runs"}, skip);
    auto jobD = start({"-w", a, "-S", d, "--", "/bin/echo", "D runs"}, {"KELVO_WAIT_FAILED=wait"});
    ASSERT_TRUE(awaitGate(*jobB, a)) << jobB->Stderr();
    ASSERT_TRUE(awaitGate(*jobC, b)) << jobC->Stderr();
    // D subscribes on its own time: probes go on until it has seen one too.
    ASSERT_TRUE(awaitGate(*jobD, a)) << jobD->Stderr();

    if (c.failure.empty()) {
      auto r = run({"-S", a, "--", "/bin/sh", "-c", "exit 3"});
      ASSERT_EQ(r.status.String(), "exit status 0") << r.err;
    } else {
      publish(a, c.failure);
    }
    auto statusB = jobB->Wait();
    auto statusC = jobC->Wait();
    ASSERT_TRUE(statusB && statusC);
    // From the server's time of storing the failure to that of each skip event.
    const std::int64_t failureAt = storedAt(a), skipB = storedAt(b), skipC = storedAt(cc);
    std::cout << "figure " << GetParam() << ", " << c.name << ": B's skip event stored "
              << (skipB - failureAt) / 1000 << " us after the failure, C's "
              << (skipC - skipB) / 1000 << " us after B's\n";
    EXPECT_LT(skipB - failureAt, std::chrono::nanoseconds(kDeadline).count());
    EXPECT_LT(skipC - skipB, std::chrono::nanoseconds(kDeadline).count());

    const std::string notRunB = "not run: " + a + " failed: " + c.reason;
    const std::string notRunC = "not run: " + b + " failed: " + notRunB;
    EXPECT_EQ(statusB->String(), "exit status 1");
    EXPECT_EQ(statusC->String(), "exit status 1");
    EXPECT_THAT(Messages(jobB->Stderr(), "ERROR"), ElementsAre(notRunB));
    EXPECT_THAT(Messages(jobC->Stderr(), "ERROR"), ElementsAre(notRunC));
    EXPECT_THAT(jobB->Stdout() + jobC->Stdout(), IsEmpty());
    auto ends = [&](const std::string& subject) {
      std::vector<std::string> out;
      for (auto& data : history(subject))
        if (data != kProbe) out.push_back(data);
      return out;
    };
    EXPECT_THAT(ends(b), ElementsAre(R"({"PID":0,"Success":false,"ExitCode":-1,"Comment":")" +
                                     notRunB + R"("})"));
    EXPECT_THAT(ends(cc), ElementsAre(R"({"PID":0,"Success":false,"ExitCode":-1,"Comment":")" +
                                      notRunC + R"("})"));

    EXPECT_TRUE(jobD->Running());
    publish(a, kSuccess);
    auto statusD = jobD->Wait();
    ASSERT_TRUE(statusD);
    EXPECT_EQ(statusD->String(), "exit status 0");
    EXPECT_EQ(jobD->Stdout(), "D runs\n");
  }
}

// The freshness window on a gate made for the first time: it begins that long ago, so a success
// published a moment before the waiting job first ran counts; without the window it does not.
// The consumer made so is bound again by a run without the window.
TEST_P(WaitSteer, AFirstGateWithAWindowCountsARecentSuccessAndOneWithoutDoesNot) {
  auto upstream = run({"-S", "fresh.a", "--", "/bin/true"});
  ASSERT_EQ(upstream.status.String(), "exit status 0") << upstream.err;
  std::this_thread::sleep_for(1s);
  struct Case {
    std::string name;
    std::string durable;
    std::vector<std::string> env;
    std::string status;
  } cases[] = {
      {"a 10s window",
       "windowed",
       {"KELVO_WAIT_MAX_AGE=10s", "KELVO_WAIT_TIMEOUT=20s"},
       "exit status 0"},
      {"no window", "plain", {"KELVO_WAIT_TIMEOUT=3s"}, "exit status 1"},
      {"no window on the windowed gate", "windowed", {"KELVO_WAIT_TIMEOUT=3s"}, "exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    env.push_back("KELVO_EXIT=job");
    auto r =
        run({"-n", c.durable, "-w", "fresh.a", "-S", "fresh.b", "--", "/bin/echo", "runs"}, env);
    EXPECT_EQ(r.status.String(), c.status) << r.err;
    if (c.status == "exit status 0") {
      EXPECT_EQ(r.out, "runs\n");
    } else {
      EXPECT_THAT(Messages(r.err, "ERROR"),
                  ElementsAre("gave up waiting after 3s: no success on fresh.a"));
    }
  }
}

// A success replayed to a durable is counted only when the server stored it within the window:
// one older is skipped with a line of its own, and a fresh one then opens the gate. kelvo-events
// status, with the same window, marks the old success.
TEST_P(WaitSteer, AReplayedSuccessOlderThanTheWindowIsSkippedAndAFreshOneOpensTheGate) {
  const std::vector<std::string> args = {"-n",    "daily", "-w",        "old.a", "-S",
                                         "old.b", "--",    "/bin/echo", "runs"};
  auto first = start(args, {"KELVO_WAIT_TIMEOUT=30s"});
  ASSERT_TRUE(awaitGate(*first, "old.a")) << first->Stderr();
  ASSERT_EQ(first->Stop().Signal(), SIGTERM);  // the durable stays, at its position
  publish("old.a", kSuccess);                  // stored for the durable
  std::this_thread::sleep_for(3s);

  auto status =
      RunProgram(program(KelvoEventsPath(), {"status", "old.a"}, {"KELVO_WAIT_MAX_AGE=2s"}));
  EXPECT_EQ(status.status.String(), "exit status 0") << status.err;
  EXPECT_TRUE(status.out.ends_with(
      R"(success, exit code 0 ("exit status 0") [outside KELVO_WAIT_MAX_AGE 2s: a gate does not count it])"
      "\n"))
      << status.out;
  auto plain = RunProgram(program(KelvoEventsPath(), {"status", "old.a"}));
  EXPECT_TRUE(plain.out.ends_with("success, exit code 0 (\"exit status 0\")\n")) << plain.out;

  auto waiter = start(args, {"KELVO_WAIT_MAX_AGE=2s"});
  ASSERT_TRUE(waiter->WaitForStderr("before the last 2s of KELVO_WAIT_MAX_AGE"))
      << waiter->Stderr();
  EXPECT_TRUE(waiter->Running());
  const auto debug = Messages(waiter->Stderr(), "DEBUG");
  EXPECT_THAT(debug, ::testing::Contains(::testing::MatchesRegex(
                         R"(old\.a: success stored [3-9]s ago, before the last 2s of )"
                         R"(KELVO_WAIT_MAX_AGE: not counted)")));
  publish("old.a", kSuccess);
  auto ended = waiter->Wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->String(), "exit status 0");
  EXPECT_EQ(waiter->Stdout(), "runs\n");
}

INSTANTIATE_TEST_SUITE_P(Transports, WaitSteer, ::testing::Values("stan", "jetstream"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kelvo::test
