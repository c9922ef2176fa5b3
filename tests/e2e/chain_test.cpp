// kelvo-events reading the chain that kelvo runs form on nats-server -js: the runs waiting now
// and why, the graph of gates, what prune finds and deletes, wildcard subjects across streams,
// and the status for machines read by a third-party Prometheus parser. The runs are on hosts of
// their own names (a UTS namespace each, where one can be had), as on a site with many machines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <regex>
#include <set>

#include "tests/support/assertions.h"
#include "tests/support/jetstream_fixture.h"

namespace kelvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// The ages and times that change from run to run, as AGE and TIME.
std::string steady(const std::string& text) {
  static const std::regex kAge(R"(\b\d+[dhms](\d+[hms])*\b)");
  static const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))");
  static const std::regex kRun(R"(run [0-9a-f]{12})");
  static const std::regex kPID(R"(PID \d+)");
  std::string out = std::regex_replace(text, kTime, "TIME");
  out = std::regex_replace(out, kRun, "run RUN");
  out = std::regex_replace(out, kPID, "PID N");
  return std::regex_replace(out, kAge, "AGE");
}

class Chain : public JetStreamTest {
 protected:
  void SetUp() override {
    auto probe = RunProcess(Program({"unshare", "--uts", "/bin/true"}));
    hosts = probe && probe->status.String() == "exit status 0";
    JetStreamTest::SetUp();
  }

  // kelvo on a host of that name, where a UTS namespace can be had; else on this one.
  ProcessOptions on(const std::string& host, std::vector<std::string> rest) {
    ProcessOptions o = kelvo(std::move(rest));
    if (!hosts) return o;
    o.args.insert(o.args.begin(),
                  {"unshare", "--uts", "sh", "-c", R"(hostname "$0" && exec "$@")", host});
    return o;
  }
  // The host name a run of on(host, ...) reports.
  std::string shown(const std::string& host) const { return hosts ? host : HostName(); }

  bool hosts = false;

  ProcessOptions eventsOptions(std::vector<std::string> rest) {
    return OverJetStream(*servers, KelvoEventsPath(), std::move(rest));
  }
  RunResult events(std::vector<std::string> rest) {
    return RunProgram(eventsOptions(std::move(rest)));
  }
  // kelvo-events again and again until its output holds what is wanted; the last answer.
  RunResult until(std::vector<std::string> rest,
                  const std::function<bool(const std::string&)>& ok) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    RunResult r;
    do {
      r = events(rest);
      if (ok(r.out)) break;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return r;
  }
  RunResult untilHolds(std::vector<std::string> rest, std::vector<std::string> pieces) {
    return until(std::move(rest), [&](const std::string& out) {
      return std::ranges::all_of(pieces, [&](const auto& p) { return out.find(p) != out.npos; });
    });
  }

  // A run of subject waiting for channel, its durable named after the subject's last letter.
  std::unique_ptr<Process> waiter(const std::string& host, const std::string& subject,
                                  const std::string& channel) {
    const std::string durable = subject.substr(subject.size() - 1);
    auto p =
        StartProgram(on(host, {"-S", subject, "-n", durable, "-w", channel, "--", "/bin/true"}));
    EXPECT_TRUE(p->WaitForStderr("waiting for a success on " + channel)) << p->Stderr();
    return p;
  }
};

class ChainOnNodes : public Chain, public ::testing::WithParamInterface<int> {
 protected:
  JetStreamOptions options() const override { return {.nodes = GetParam()}; }
};

// A → B → C: B waits for A's success, which came before B's gate existed; C waits for B. Each
// is shown waiting with its host, PID and since, until it runs; the graph holds the three jobs
// and two gates throughout; tail pairs each run's events and names the success that released it.
TEST_P(ChainOnNodes, WaitingAndTheGraphFollowTheChain) {
  auto tail = StartProgram(eventsOptions({"tail", "jobs.>"}));
  ASSERT_TRUE(tail->WaitForStderr("watching jobs.>")) << tail->Stderr();
  auto a = RunProgram(on("host-a", {"-S", "jobs.a", "--", "/bin/true"}));
  ASSERT_EQ(a.status.String(), "exit status 0") << a.err;
  auto b = waiter("host-b", "jobs.b", "jobs.a");
  auto c = waiter("host-c", "jobs.c", "jobs.b");

  auto r = untilHolds({"waiting"}, {"jobs.b: run", "jobs.c: run"});
  ASSERT_EQ(r.status.String(), "exit status 0") << r.err;
  EXPECT_EQ(
      steady(r.out),
      "jobs.b: run RUN on " + shown("host-b") +
          ", PID N, waiting since TIME (AGE)\n"
          "  lacks jobs.a: a success AGE ago, but before this gate existed; it does not count: "
          "kelvo-events succeed jobs.a releases it\n"
          "jobs.c: run RUN on " +
          shown("host-c") +
          ", PID N, waiting since TIME (AGE)\n"
          "  lacks jobs.b: no event yet\n");
  EXPECT_THAT(r.out,
              HasSubstr("on " + shown("host-b") + ", PID " + std::to_string(b->PID()) + ","));
  EXPECT_THAT(r.out,
              HasSubstr("on " + shown("host-c") + ", PID " + std::to_string(c->PID()) + ","));
  r = events({"waiting", "jobs.b"});
  EXPECT_EQ(steady(r.out), "jobs.c: run RUN on " + shown("host-c") +
                               ", PID N, waiting since TIME (AGE)\n"
                               "  lacks jobs.b: no event yet\n");

  r = events({"graph"});
  EXPECT_EQ(steady(r.out),
            "jobs.a: succeeded AGE ago\n"
            "jobs.b: never ran\n"
            "  waits for jobs.a (a run waits now)\n"
            "jobs.c: never ran\n"
            "  waits for jobs.b (a run waits now)\n")
      << r.err;

  r = events({"succeed", "--yes", "jobs.a"});
  ASSERT_EQ(r.status.String(), "exit status 0") << r.err;
  EXPECT_EQ(b->Wait().value_or(ExitStatus{}).String(), "exit status 0") << b->Stderr();
  EXPECT_EQ(c->Wait().value_or(ExitStatus{}).String(), "exit status 0") << c->Stderr();
  r = until({"waiting"}, [](const std::string& out) { return out == "no run waits\n"; });
  EXPECT_EQ(r.out, "no run waits\n") << r.err;

  // Nothing waits, and the gates are still the chain's edges.
  r = events({"graph"});
  EXPECT_EQ(steady(r.out),
            "jobs.a: succeeded AGE ago\n"
            "jobs.b: succeeded AGE ago\n"
            "  waits for jobs.a\n"
            "jobs.c: succeeded AGE ago\n"
            "  waits for jobs.b\n")
      << r.err;
  r = events({"graph", "--mermaid"});
  EXPECT_EQ(steady(r.out),
            "graph LR\n"
            "  j0[\"jobs.a<br>succeeded AGE ago\"]\n"
            "  j1[\"jobs.b<br>succeeded AGE ago\"]\n"
            "  j2[\"jobs.c<br>succeeded AGE ago\"]\n"
            "  j1 --> j0\n"
            "  j2 --> j1\n");

  // jobs.a's hand-made success is #3; B's start names it, C's start names B's end.
  // The streams were made after tail began; each is watched from its first message.
  for (const std::string seen :
       {"jobs.a #3 terminated", "jobs.b #2 terminated", "jobs.c #2 terminated"}) {
    ASSERT_TRUE(tail->WaitForStdout(seen)) << seen << "\n" << tail->Stdout() << tail->Stderr();
  }
  const std::string printed = steady(tail->Stdout());
  EXPECT_THAT(printed,
              HasSubstr(" jobs.b #1 started PID N: /bin/true [run RUN on " + shown("host-b") +
                        ", after "
                        "jobs.a #3]\n"));
  EXPECT_THAT(printed,
              HasSubstr(" jobs.c #1 started PID N: /bin/true [run RUN on " + shown("host-c") +
                        ", after "
                        "jobs.b #2]\n"));
  EXPECT_THAT(printed, HasSubstr(" jobs.b #2 terminated PID N: success, exit code 0 (\"exit status "
                                 "0\") [run RUN on " +
                                 shown("host-b") + ", ran "));
  // A run's two events carry the same token.
  static const std::regex kRunOf(R"(jobs\.b #\d .*\[run ([0-9a-f]{12}))");
  std::set<std::string> runs;
  const std::string lines = tail->Stdout();
  for (std::sregex_iterator it(lines.begin(), lines.end(), kRunOf), end; it != end; ++it) {
    runs.insert((*it)[1]);
  }
  EXPECT_EQ(runs.size(), 1u) << tail->Stdout() << tail->Stderr();
  EXPECT_EQ(tail->Stop().String(), "exit status 0");
}

INSTANTIATE_TEST_SUITE_P(Nodes, ChainOnNodes, ::testing::Values(1, 3),
                         [](const auto& info) { return "Nodes" + std::to_string(info.param); });

// A waiter killed outright cannot delete its record: it is no longer shown once the server has
// unbound its consumer, and prune finds it with what kelvo made for it, deletes only with --yes
// and leaves an operator's stream alone.
TEST_F(Chain, AKilledWaiterIsGoneAndPruneCleansUpAfterIt) {
  auto b = waiter("host-b", "jobs.b", "jobs.a");
  auto r = untilHolds({"waiting"}, {"jobs.b: run"});
  ASSERT_THAT(r.out, HasSubstr("  lacks jobs.a: no event yet\n")) << r.err;
  b->Kill();
  r = until({"waiting"}, [](const std::string& out) { return out == "no run waits\n"; });
  EXPECT_EQ(r.out, "no run waits\n") << r.err;

  auto added = peer("add-stream", {"OPS", "1", "ops.>"});
  ASSERT_EQ(added.status.String(), "exit status 0") << added.err;
  publish("ops.x", "{}");

  const std::string gate = "(kelvo gate: jobs.b waits for jobs.a)";
  r = untilHolds({"prune", "--idle", "1s"},
                 {"stream " + KelvoStreamOf("jobs.a"), "stream " + KelvoStreamOf("jobs.b"), gate});
  ASSERT_EQ(r.status.String(), "exit status 0") << r.err;
  EXPECT_EQ(
      steady(r.out),
      steady("consumer " + GateConsumerOf("b", "jobs.a") + " of stream " + KelvoStreamOf("jobs.a") +
             " " + gate + ": neither bound nor delivered to for AGE\n" + "stream " +
             KelvoStreamOf("jobs.a") + " (events of jobs.a): last used AGE ago\n" + "stream " +
             KelvoStreamOf("jobs.b") + " (events of jobs.b): last used AGE ago\n" +
             "waiting record of run RUN (jobs.b): its run is gone, none of its gates' "
             "consumers is bound\n" +
             "kelvo-events prune --idle 1s --yes deletes these 4\n"));
  EXPECT_THAT(streamNames(), IsSupersetOf({KelvoStreamOf("jobs.a"), KelvoStreamOf("jobs.b")}));

  r = events({"prune", "--idle", "1s", "--yes"});
  ASSERT_EQ(r.status.String(), "exit status 0") << r.err;
  EXPECT_THAT(r.out, HasSubstr("deleted stream " + KelvoStreamOf("jobs.a") + "\n"));
  EXPECT_THAT(r.out, HasSubstr("deleted stream " + KelvoStreamOf("jobs.b") + "\n"));
  EXPECT_THAT(r.out, HasSubstr("deleted record "));
  EXPECT_THAT(streamNames(), UnorderedElementsAre("OPS", "KV_KELVO_WAITING"));
  r = events({"prune", "--idle", "1s"});
  EXPECT_EQ(r.out, "nothing of kelvo's unused for 1s\n") << r.err;
  EXPECT_EQ(storedData("ops.x"), std::vector<std::string>{"{}"});
}

// The other surprise: the last success was delivered to the gate already, and opened an earlier
// run of the same durable.
TEST_F(Chain, ASuccessAnEarlierRunTookIsSaidSo) {
  auto first = waiter("host-b", "jobs.b", "jobs.a");
  auto r = events({"succeed", "--yes", "jobs.a"});
  ASSERT_EQ(r.status.String(), "exit status 0") << r.err;
  EXPECT_EQ(first->Wait().value_or(ExitStatus{}).String(), "exit status 0") << first->Stderr();
  auto again = waiter("host-b", "jobs.b", "jobs.a");
  r = untilHolds({"waiting", "jobs.a"}, {"jobs.b: run"});
  EXPECT_EQ(
      steady(r.out),
      "jobs.b: run RUN on " + shown("host-b") +
          ", PID N, waiting since TIME (AGE)\n"
          "  lacks jobs.a: a success AGE ago, which an earlier run of this gate took; the next "
          "success releases it (kelvo-events succeed jobs.a)\n")
      << r.err;
}

// A wildcard takes every stream of a matching subject: kelvo's four of their own and an
// operator's, and in tail also one made after it began.
TEST_F(Chain, WildcardsTakeEveryStreamOfAMatchingSubject) {
  for (const std::string job : {"jobs.w1", "jobs.w2", "jobs.w3", "jobs.w4"}) {
    auto r = run({"-S", job, "--", "/bin/true"});
    ASSERT_EQ(r.status.String(), "exit status 0") << r.err;
  }
  auto added = peer("add-stream", {"OPS", "1", "jobs.ops.*"});
  ASSERT_EQ(added.status.String(), "exit status 0") << added.err;
  publish("jobs.ops.x", std::string(kSuccess));

  auto r = events({"status", "jobs.>"});
  ASSERT_EQ(r.status.String(), "exit status 0") << r.err;
  const std::string done = " #2 terminated PID N: success, exit code 0 (\"exit status 0\")\n";
  EXPECT_EQ(steady(r.out),
            "jobs.ops.x: TIME (AGE ago) #1 terminated PID N: success, exit code 0 (\"exit status "
            "0\")\n"
            "jobs.w1: TIME (AGE ago)" +
                done + "jobs.w2: TIME (AGE ago)" + done + "jobs.w3: TIME (AGE ago)" + done +
                "jobs.w4: TIME (AGE ago)" + done);
  r = events({"status", "jobs.*", "other.>"});
  EXPECT_EQ(steady(r.out), "jobs.w1: TIME (AGE ago)" + done + "jobs.w2: TIME (AGE ago)" + done +
                               "jobs.w3: TIME (AGE ago)" + done + "jobs.w4: TIME (AGE ago)" + done +
                               "other.>: no event yet\n");

  auto tail = StartProgram(eventsOptions({"tail", "--all", "jobs.>"}));
  for (const std::string seen :
       {"jobs.w1 #2 terminated", "jobs.w2 #2 terminated", "jobs.w3 #2 terminated",
        "jobs.w4 #2 terminated", "jobs.ops.x #1 terminated"}) {
    EXPECT_TRUE(tail->WaitForStdout(seen)) << seen << "\n" << tail->Stdout() << tail->Stderr();
  }
  r = run({"-S", "jobs.w5", "--", "/bin/true"});
  ASSERT_EQ(r.status.String(), "exit status 0") << r.err;
  EXPECT_TRUE(tail->WaitForStdout("jobs.w5 #2 terminated")) << tail->Stdout() << tail->Stderr();
  EXPECT_EQ(tail->Stop().String(), "exit status 0");
  // Each event once.
  const std::string out = tail->Stdout();
  EXPECT_EQ(std::ranges::count(out, '\n'), 11) << out;
}

// status for machines: the Prometheus text read by a third-party parser, and the JSON of each
// job, while B waits for A.
TEST_F(Chain, StatusForMachinesReadsAsItsFormatsSay) {
  auto a = RunProgram(on("host-a", {"-S", "jobs.a", "--", "/bin/true"}));
  ASSERT_EQ(a.status.String(), "exit status 0") << a.err;
  auto b = waiter("host-b", "jobs.b", "jobs.a");
  ASSERT_THAT(untilHolds({"waiting"}, {"jobs.b: run"}).out, HasSubstr("lacks jobs.a"));

  auto r = events({"status", "--prometheus"});
  ASSERT_EQ(r.status.String(), "exit status 0") << r.err;
  const auto dir = TempDir::Make();
  ASSERT_OK(dir);
  std::ofstream(dir->File("kelvo.prom")) << r.out;
  ProcessOptions parser = Program({NodePath(), NodeDir() + "/prometheus.js"}, {}, NodeDir());
  parser.stdinPath = dir->File("kelvo.prom");
  auto parsed = RunProgram(parser);
  ASSERT_EQ(parsed.status.String(), "exit status 0") << parsed.err << r.out;
  rapidjson::Document families;
  families.Parse(parsed.out.c_str());
  ASSERT_TRUE(families.IsArray()) << parsed.out;
  std::map<std::string, std::map<std::string, double>> values;  // family -> subject -> value
  for (const auto& family : families.GetArray()) {
    EXPECT_STREQ(family["type"].GetString(), "GAUGE");
    for (const auto& metric : family["metrics"].GetArray()) {
      values[family["name"].GetString()][metric["labels"]["subject"].GetString()] =
          std::stod(metric["value"].GetString());
    }
  }
  const double now = double(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  EXPECT_NEAR(values["kelvo_last_event_timestamp_seconds"]["jobs.a"], now, 120);
  EXPECT_NEAR(values["kelvo_last_success_timestamp_seconds"]["jobs.a"], now, 120);
  EXPECT_GE(values["kelvo_last_elapsed_seconds"]["jobs.a"], 0);
  EXPECT_LT(values["kelvo_last_elapsed_seconds"]["jobs.a"], 60);
  EXPECT_EQ(values["kelvo_waiting_runs"]["jobs.a"], 1);
  EXPECT_EQ(values["kelvo_waiting_runs"]["jobs.b"], 0);
  EXPECT_FALSE(values["kelvo_last_event_timestamp_seconds"].contains("jobs.b"));

  r = events({"status", "--json", "jobs.*"});
  ASSERT_EQ(r.status.String(), "exit status 0") << r.err;
  rapidjson::Document jobs;
  jobs.Parse(r.out.c_str());
  ASSERT_TRUE(jobs.IsArray() && jobs.Size() == 2) << r.out;
  EXPECT_STREQ(jobs[0]["subject"].GetString(), "jobs.a");
  EXPECT_STREQ(jobs[0]["state"].GetString(), "succeeded");
  EXPECT_TRUE(jobs[0]["lastSuccess"]["event"]["Success"].GetBool());
  EXPECT_STREQ(jobs[0]["lastStarted"]["host"].GetString(), shown("host-a").c_str());
  EXPECT_EQ(std::string(jobs[0]["lastStarted"]["run"].GetString()),
            jobs[0]["lastEnd"]["run"].GetString());
  EXPECT_TRUE(jobs[0]["lastEnd"]["elapsedMs"].IsInt64());
  EXPECT_EQ(jobs[0]["waitingRuns"].GetInt(), 1);
  EXPECT_STREQ(jobs[1]["subject"].GetString(), "jobs.b");
  EXPECT_STREQ(jobs[1]["state"].GetString(), "never ran");
  EXPECT_TRUE(jobs[1]["last"].IsNull());
  ASSERT_EQ(jobs[1]["waitsOn"].Size(), 1u) << r.out;
  EXPECT_STREQ(jobs[1]["waitsOn"][0].GetString(), "jobs.a");
}

}  // namespace
}  // namespace kelvo::test
