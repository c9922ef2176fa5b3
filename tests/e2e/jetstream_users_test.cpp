// kelvo's users on a nats-server -js whose configuration gives each user only what it needs, as
// the README lists it: a publisher and a waiter complete a chain on inboxes of their own, which
// another user cannot read, and a permission that is missing is named at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <thread>

#include "tests/support/assertions.h"
#include "tests/support/kelvo_runner.h"
#include "tests/support/process_fixture.h"
#include "tests/support/servers.h"

namespace kelvo::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kSuccess =
    R"({"PID":4242,"Success":true,"ExitCode":0,"Comment":"exit status 0"})";

std::string streamOf(std::string_view subject) {
  return "KELVO_" + Sha1Hex(subject).substr(0, 16);
}
std::string consumerOf(std::string_view durable, std::string_view channel) {
  return std::string(durable) + "-" + Sha1Hex(channel).substr(0, 12);
}

// The README's least permissions, for a publisher of jobs.a ...
std::vector<std::string> publisherMay() {
  return {"jobs.a", "$JS.API.STREAM.NAMES", "$JS.API.STREAM.CREATE." + streamOf("jobs.a")};
}
// ... and for `-n report -S jobs.b -w jobs.a`.
std::vector<std::string> waiterMay() {
  const std::string stream = streamOf("jobs.a"), consumer = consumerOf("report", "jobs.a");
  return {"jobs.b",
          "$JS.API.STREAM.NAMES",
          "$JS.API.STREAM.CREATE." + streamOf("jobs.b"),
          "$JS.API.STREAM.CREATE." + stream,
          "$JS.API.CONSUMER.INFO." + stream + "." + consumer,
          "$JS.API.CONSUMER.DURABLE.CREATE." + stream + "." + consumer,
          "$JS.ACK." + stream + "." + consumer + ".>"};
}

// ... and for `-n many -S jobs.many -w jobs.m.0 ... -w jobs.m.29`, enough gates for the run to
// spread their requests over links of its own.
constexpr int kManyGates = 30;
std::string manyChannel(int i) {
  return "jobs.m." + std::to_string(i);
}
std::vector<std::string> manyGatesMay() {
  std::vector<std::string> may = {"jobs.many", "$JS.API.STREAM.NAMES",
                                  "$JS.API.STREAM.CREATE." + streamOf("jobs.many")};
  for (int i = 0; i < kManyGates; ++i) {
    const std::string stream = streamOf(manyChannel(i)),
                      consumer = consumerOf("many", manyChannel(i));
    may.insert(may.end(), {"$JS.API.STREAM.CREATE." + stream,
                           "$JS.API.CONSUMER.INFO." + stream + "." + consumer,
                           "$JS.API.CONSUMER.DURABLE.CREATE." + stream + "." + consumer,
                           "$JS.ACK." + stream + "." + consumer + ".>"});
  }
  return may;
}
std::string manyCreate(int i) {
  return "$JS.API.CONSUMER.DURABLE.CREATE." + streamOf(manyChannel(i)) + "." +
         consumerOf("many", manyChannel(i));
}

// ... and, optional, what shows a waiting run to others in the bucket KELVO_WAITING.
std::vector<std::string> waitingRecordMay() {
  return {"$JS.API.STREAM.INFO.KV_KELVO_WAITING", "$JS.API.STREAM.CREATE.KV_KELVO_WAITING",
          "$KV.KELVO_WAITING.>"};
}

std::vector<std::string> with(std::vector<std::string> subjects,
                              const std::vector<std::string>& more) {
  subjects.insert(subjects.end(), more.begin(), more.end());
  return subjects;
}

std::vector<std::string> without(std::vector<std::string> subjects, const std::string& gone) {
  std::erase(subjects, gone);
  return subjects;
}

struct User {
  std::vector<std::string> publish, subscribe;
};

std::string quoted(const std::vector<std::string>& subjects) {
  std::string out;
  for (const auto& s : subjects) out += (out.empty() ? "\"" : ", \"") + s + "\"";
  return "[" + out + "]";
}

// The configuration's users, each with the password "pw".
std::string usersConfig(const std::map<std::string, User>& users) {
  std::string out = "authorization {\n  users = [\n";
  for (const auto& [name, u] : users) {
    out += "    { user: " + name +
           ", password: pw, permissions: { publish: { allow: " + quoted(u.publish) +
           " }, subscribe: { allow: " + quoted(u.subscribe) + " } } }\n";
  }
  return out + "  ]\n}\n";
}

class JetStreamUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::Make();
    ASSERT_OK(d);
    dir = std::make_unique<TempDir>(std::move(*d));
    const User publisher{publisherMay(), {"_INBOX_a.>"}};
    const User waiter{waiterMay(), {"_INBOX_report.>"}};
    const std::map<std::string, User> users = {
        {"publisher", publisher},
        {"waiter", waiter},
        {"recorded-waiter", {with(waiterMay(), waitingRecordMay()), {"_INBOX_report.>"}}},
        // The operator, who reads what the others leave.
        {"operator", {{">"}, {">"}}},
        // What every user needed before inboxes of their own: all of them.
        {"other", {{"jobs.other"}, {"_INBOX.>"}}},
        // Each lacking one permission of the README's.
        {"no-names", {without(publisherMay(), "$JS.API.STREAM.NAMES"), {"_INBOX_a.>"}}},
        {"no-subject", {without(publisherMay(), "jobs.a"), {"_INBOX_a.>"}}},
        {"no-info",
         {without(waiterMay(), "$JS.API.CONSUMER.INFO." + streamOf("jobs.a") + "." +
                                   consumerOf("report", "jobs.a")),
          {"_INBOX_report.>"}}},
        {"no-create",
         {without(waiterMay(), "$JS.API.CONSUMER.DURABLE.CREATE." + streamOf("jobs.a") + "." +
                                   consumerOf("report", "jobs.a")),
          {"_INBOX_report.>"}}},
        // May ask for kelvo's stream of jobs.a by name, but neither search nor make one.
        {"by-name", {{"jobs.a", "$JS.API.STREAM.INFO." + streamOf("jobs.a")}, {"_INBOX_a.>"}}},
        {"many", {manyGatesMay(), {"_INBOX_many.>"}}},
        {"many-no-create", {without(manyGatesMay(), manyCreate(20)), {"_INBOX_many.>"}}},
        {"no-ack",
         {without(waiterMay(),
                  "$JS.ACK." + streamOf("jobs.a") + "." + consumerOf("report", "jobs.a") + ".>"),
          {"_INBOX_report.>"}}},
    };
    WriteFile(dir->File("nats.conf"), usersConfig(users));
    port = FreePort();
    auto s = StartNatsServer(
        port, {"-js", "-sd", dir->File("store"), "-c", dir->File("nats.conf"), "-n", "users"});
    ASSERT_OK(s);
    server = std::move(*s);
  }

  std::string url(const std::string& user) const {
    return "nats://" + user + ":pw@127.0.0.1:" + std::to_string(port);
  }
  // kelvo as the user, on inboxes under prefix (empty: the default).
  ProcessOptions kelvo(const std::string& user, const std::string& prefix,
                       std::vector<std::string> rest) const {
    rest.insert(rest.begin(), {KelvoPath(), "-s", url(user)});
    std::vector<std::string> env = {"KELVO_TRANSPORT=jetstream"};
    if (!prefix.empty()) env.push_back("KELVO_INBOX_PREFIX=" + prefix);
    return Program(std::move(rest), std::move(env));
  }
  // The publisher's job: as it runs, its started event shows a waiter's consumer in place.
  RunResult publish(const std::string& user = "publisher") {
    return RunProgram(kelvo(user, "_INBOX_a", {"-S", "jobs.a", "--", "true"}));
  }
  std::unique_ptr<Process> waiter(const std::string& user) {
    return StartProgram(
        kelvo(user, "_INBOX_report",
              {"-n", "report", "-S", "jobs.b", "-w", "jobs.a", "--", "/bin/echo", "B runs"}));
  }
  // Runs the publisher until the waiter has received a message on jobs.a.
  bool awaitGate(Process& w) {
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end && w.Running()) {
      if (publish().status.String() != "exit status 0") return false;
      if (w.WaitForStderr("subject:\"jobs.a\"", 200ms)) return true;
    }
    return false;
  }
  // The other user, listening on subjects until stopped.
  std::unique_ptr<Process> other(std::vector<std::string> subjects) {
    subjects.insert(subjects.begin(), {NodePath(), NodeDir() + "/spy.js",
                                       "nats://127.0.0.1:" + std::to_string(port), "other", "pw"});
    auto p = StartProgram(Program(std::move(subjects), {}, NodeDir()));
    EXPECT_TRUE(p && p->WaitForStdout("ready\n")) << (p ? p->Stderr() : "");
    return p;
  }

  std::unique_ptr<TempDir> dir;
  int port = 0;
  std::unique_ptr<Process> server;
};

TEST_F(JetStreamUsers, APublisherAndAWaiterWithTheLeastPermissionsCompleteAChainNoOtherUserSees) {
  auto spy = other({"_INBOX.>", "_INBOX_a.>", "_INBOX_report.>"});
  auto b = waiter("waiter");
  ASSERT_TRUE(awaitGate(*b)) << b->Stderr();
  auto status = b->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0") << b->Stderr();
  EXPECT_EQ(b->Stdout(), "B runs\n");
  const std::string job = b->Stderr();
  // A success published while no waiter runs is replayed to the next.
  auto a = publish();
  ASSERT_EQ(a.status.String(), "exit status 0") << a.err;
  auto replayed = RunProgram(
      kelvo("waiter", "_INBOX_report",
            {"-n", "report", "-S", "jobs.b", "-w", "jobs.a", "--", "/bin/echo", "B again"}));
  EXPECT_EQ(replayed.status.String(), "exit status 0") << replayed.err;
  EXPECT_EQ(replayed.out, "B again\n");
  for (const std::string& err : {job, a.err, replayed.err}) {
    EXPECT_THAT(Messages(err, "WARNING"), IsEmpty()) << err;
  }

  ASSERT_TRUE(spy->Signal(SIGTERM));
  ASSERT_TRUE(spy->Wait());
  // Refused the inboxes of the two, and given nothing of their traffic on the common one.
  EXPECT_EQ(spy->Stdout(), "refused _INBOX_a.>\nrefused _INBOX_report.>\nready\n");
}

// A run of many gates asks on links of its own, under the same permissions: with them all it
// waits and runs; without one gate's, that gate's refusal ends it, named as for a single gate.
TEST_F(JetStreamUsers, ARunOfManyGatesNeedsNoMorePermissionsAndIsRefusedAsOneGateIs) {
  auto many = [this](const std::string& user) {
    std::vector<std::string> args = {"-n", "many", "-S", "jobs.many"};
    for (int i = 0; i < kManyGates; ++i) args.insert(args.end(), {"-w", manyChannel(i)});
    args.insert(args.end(), {"--", "/bin/echo", "many runs"});
    return StartProgram(kelvo(user, "_INBOX_many", std::move(args)));
  };
  auto b = many("many");
  ASSERT_TRUE(b->WaitForStderr("waiting for a success on " + manyChannel(0))) << b->Stderr();
  for (int i = 0; i < kManyGates; ++i) {
    auto a = RunProgram(kelvo("operator", "", {"-S", manyChannel(i), "--", "true"}));
    ASSERT_EQ(a.status.String(), "exit status 0") << a.err;
  }
  auto status = b->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0") << b->Stderr();
  EXPECT_EQ(b->Stdout(), "many runs\n");
  EXPECT_THAT(Messages(b->Stderr(), "WARNING"), IsEmpty()) << b->Stderr();

  auto refused = many("many-no-create");
  status = refused->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 1") << refused->Stderr();
  const std::string refusal = "Permissions Violation for Publish to \"" + manyCreate(20) + "\"";
  EXPECT_TRUE(refused->Stderr().ends_with("\nnats: " + refusal + "\n")) << refused->Stderr();
  EXPECT_THAT(Messages(refused->Stderr(), "WARNING"),
              Contains("the server refused a permission: " + refusal));
  EXPECT_EQ(refused->Stdout(), "");
}

// With the optional permissions of the bucket, the waiting run shows itself there, then takes its
// record back once it runs; without them (the test above) it says nothing of the refusals.
TEST_F(JetStreamUsers, AWaiterMayShowItselfInTheBucketOfTheWaitingRuns) {
  auto bucket = [this] {
    auto read = RunProgram(Program(
        {NodePath(), NodeDir() + "/records.js", "waiting", url("operator")}, {}, NodeDir()));
    EXPECT_EQ(read.status.String(), "exit status 0") << read.err;
    return read.out;
  };
  auto b = waiter("recorded-waiter");
  ASSERT_TRUE(b->WaitForStderr("waiting for a success on jobs.a")) << b->Stderr();
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (bucket().find(R"("op":"PUT")") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "no record of the waiting run";
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(publish().status.String(), "exit status 0");
  auto status = b->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0") << b->Stderr();
  EXPECT_THAT(Messages(b->Stderr(), "WARNING"), IsEmpty()) << b->Stderr();
  EXPECT_THAT(b->Stderr(), Not(HasSubstr("KELVO_WAITING"))) << b->Stderr();
  EXPECT_THAT(bucket(), testing::MatchesRegex(R"(\{"key":"[0-9a-f]{32}","op":"DEL","value":""\})"
                                              "\n"));
}

// Reading the chain takes the stream list, which the jobs' least permissions leave out: such a
// user is refused at once with the server's words, and the operator reads the chain.
TEST_F(JetStreamUsers, TheChainIsReadByTheOperatorAndRefusedAtOnceToAJobsUser) {
  ASSERT_EQ(publish().status.String(), "exit status 0");
  auto graph = [this](const std::string& user, const std::string& prefix) {
    std::vector<std::string> env = {"KELVO_TRANSPORT=jetstream"};
    if (!prefix.empty()) env.push_back("KELVO_INBOX_PREFIX=" + prefix);
    return RunProgram(Program({KelvoEventsPath(), "-s", url(user), "graph"}, std::move(env)));
  };
  auto refused = graph("publisher", "_INBOX_a");
  EXPECT_EQ(refused.status.String(), "exit status 1");
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, HasSubstr("nats: Permissions Violation for Publish to "
                                     "\"$JS.API.STREAM.LIST\"\n"));
  auto read = graph("operator", "");
  EXPECT_EQ(read.status.String(), "exit status 0") << read.err;
  EXPECT_THAT(read.out, testing::MatchesRegex("jobs\\.a: succeeded [0-9]+s ago\n"));
}

// kelvo's own stream of a subject is asked for by name: a user who may do that alone publishes
// into the stream that another run made, with no search among the server's streams (which it may
// not make) and no line about it. The least permissions, without the request by name, are served
// by the search (the test above).
TEST_F(JetStreamUsers, KelvosOwnStreamIsFoundByNameWithoutTheSubjectSearch) {
  auto first = publish();
  ASSERT_EQ(first.status.String(), "exit status 0") << first.err;
  auto r = publish("by-name");
  EXPECT_EQ(r.status.String(), "exit status 0") << r.err;
  EXPECT_THAT(Messages(r.err, "WARNING"), IsEmpty()) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("could not publish"))) << r.err;
  // Where it is not there yet, it cannot be found by name, and the search is refused.
  auto other = RunProgram(kelvo("by-name", "_INBOX_a", {"-S", "jobs.a.x", "--", "true"}));
  EXPECT_EQ(other.status.String(), "exit status 1") << other.err;
  EXPECT_THAT(other.err,
              HasSubstr("Permissions Violation for Publish to \"$JS.API.STREAM.NAMES\""));
}

// Without the prefix, its replies would go to _INBOX, which the other user reads.
TEST_F(JetStreamUsers, TheCommonInboxWouldShowAnotherUserTheRepliesAndIsRefusedWithItsName) {
  auto spy = other({"_INBOX.>"});
  auto r = RunProgram(kelvo("publisher", "", {"-S", "jobs.a", "--", "true"}));
  EXPECT_EQ(r.status.String(), "exit status 1");
  EXPECT_THAT(Messages(r.err, "WARNING"),
              ElementsAre(testing::StartsWith(
                  "the server refused a permission: Permissions Violation for Subscription to "
                  "\"_INBOX.")));
  // The reply reaches the other user after kelvo has ended.
  EXPECT_TRUE(spy->WaitForStdout("message _INBOX.")) << spy->Stdout();
  ASSERT_TRUE(spy->Signal(SIGTERM));
  ASSERT_TRUE(spy->Wait());
}

TEST_F(JetStreamUsers, AnInboxPrefixThatIsNoLiteralSubjectIsRefusedBeforeAnythingRuns) {
  const std::string ran = dir->File("ran");
  for (const std::string prefix : {"_INBOX.>", "_INBOX_a.", "a b", "x.*.y"}) {
    SCOPED_TRACE(prefix);
    auto r = RunProgram(kelvo("publisher", prefix, {"-S", "jobs.a", "--", "touch", ran}));
    EXPECT_EQ(r.status.String(), "exit status 1");
    EXPECT_THAT(r.err, testing::StartsWith("invalid KELVO_INBOX_PREFIX \"" + prefix + "\": "));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "a line before: " << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(ran));
}

// A missing permission is named in a line of its own, with the subject. Before the launch the
// run ends at once with the server's text rather than after a request's time-out.
struct Missing {
  std::string name;
  std::string user;
  std::string refusal;  // the server's text after "Permissions Violation for "
  std::string status;   // how kelvo ended
  std::string failure;  // the last line; empty when the job ran
  std::string warning;  // a further WARNING line, when there is one
};

class JetStreamMissingPermission : public JetStreamUsers,
                                   public ::testing::WithParamInterface<Missing> {};

TEST_P(JetStreamMissingPermission, IsNamed) {
  const Missing& c = GetParam();
  RunResult r;
  if (c.user.starts_with("no-names") || c.user.starts_with("no-subject")) {
    r = publish(c.user);
  } else {
    auto b = waiter(c.user);
    // Its gate opens on the publisher's success, when it gets that far.
    if (c.user == "no-ack") {
      ASSERT_TRUE(awaitGate(*b)) << b->Stderr();
    }
    auto status = b->Wait();
    ASSERT_TRUE(status);
    r = {*status, b->Stdout(), b->Stderr()};
  }
  EXPECT_EQ(r.status.String(), c.status) << r.err;
  const std::string line =
      "the server refused a permission: Permissions Violation for " + c.refusal;
  EXPECT_THAT(Messages(r.err, "WARNING"), Contains(testing::StartsWith(line))) << r.err;
  if (!c.failure.empty()) {
    EXPECT_TRUE(r.err.ends_with("\n" + c.failure + "\n")) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("started command")));
  }
  if (!c.warning.empty()) {
    EXPECT_THAT(Messages(r.err, "WARNING"), Contains(testing::MatchesRegex(c.warning))) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JetStreamMissingPermission,
    ::testing::Values(
        Missing{"StreamNames", "no-names", "Publish to \"$JS.API.STREAM.NAMES\"", "exit status 1",
                "nats: Permissions Violation for Publish to \"$JS.API.STREAM.NAMES\"", ""},
        Missing{"ConsumerInfo", "no-info",
                "Publish to \"$JS.API.CONSUMER.INFO." + streamOf("jobs.a") + "." +
                    consumerOf("report", "jobs.a") + "\"",
                "exit status 1",
                "nats: Permissions Violation for Publish to \"$JS.API.CONSUMER.INFO." +
                    streamOf("jobs.a") + "." + consumerOf("report", "jobs.a") + "\"",
                ""},
        Missing{"ConsumerCreate", "no-create",
                "Publish to \"$JS.API.CONSUMER.DURABLE.CREATE." + streamOf("jobs.a") + "." +
                    consumerOf("report", "jobs.a") + "\"",
                "exit status 1",
                "nats: Permissions Violation for Publish to \"$JS.API.CONSUMER.DURABLE.CREATE." +
                    streamOf("jobs.a") + "." + consumerOf("report", "jobs.a") + "\"",
                ""},
        // The job has run: its events are given up at once, each with the existing line.
        Missing{"ReportingSubject", "no-subject", "Publish to \"jobs.a\"", "exit status 0", "",
                R"(could not publish event: nats: Permissions Violation for Publish to "jobs\.a")"},
        // The gate opens, but the server will deliver the message again: said in a line.
        Missing{"Acknowledgement", "no-ack",
                "Publish to \"$JS.ACK." + streamOf("jobs.a") + "." +
                    consumerOf("report", "jobs.a") + ".1.",
                "exit status 0", "",
                R"(could not acknowledge message sequence:[0-9]+ subject:"jobs\.a" .*: nats: )"
                R"(timeout; the server will deliver it again)"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelvo::test
