// One run of the kelvo binary from the command line to its exit status, against a real
// nats-server and kelvo-dev-server: the trace of its log lines, the events it publishes, its
// start gates and its failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "tests/support/kelvo_runner.h"
#include "tests/support/kelvo_test.h"
#include "tests/support/servers.h"
#include "tests/support/streaming_client.h"

namespace kelvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

using RunTest = KelvoTest;

// The gate's lines from the first one about `data` on, with the message text's variable parts
// (sequence, timestamp, the record's address) masked.
std::vector<std::string> gateLines(std::string_view stderrText, std::string_view fromData) {
  std::vector<std::string> out;
  bool on = false;
  for (auto message : Messages(stderrText, "DEBUG")) {
    if (message.find(fromData) != std::string::npos) on = true;
    if (!on || message.find("forwarding signals") != std::string::npos) continue;
    message = std::regex_replace(message, std::regex(R"(sequence:\d+ )"), "sequence:N ");
    message = std::regex_replace(message, std::regex(R"( timestamp:\d+)"), " timestamp:T");
    message = std::regex_replace(message, std::regex(R"(0x[0-9a-f]+)"), "0xP");
    out.push_back(message);
  }
  return out;
}

TEST_F(RunTest, TypicalRunOpensItsGateOnceThenReportsStartAndSuccess) {
  const std::string script = waitForFile("go") + "; echo B runs";
  auto b = start({"-w", "jobs.a", "-S", "jobs.b", "--", "/bin/sh", "-c", script});
  ASSERT_TRUE(AwaitGate(*peer, *b, "jobs.a"));
  // Neither a started event nor an error event opens the gate.
  publish("jobs.a", R"({"Command":["/x"],"PID":7})");
  publish("jobs.a", R"({"Error":{"Stderr":null}})");
  publish("jobs.a", kSuccess);
  ASSERT_TRUE(b->WaitForStderr("started command"));
  // A second success on an open gate is received and changes nothing.
  const size_t seen = b->Stderr().size();
  publish("jobs.a", kSuccess);
  ASSERT_TRUE(b->WaitForStderr("jobs.a terminated", kDeadline, seen));
  touch("go");
  auto status = b->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0");
  EXPECT_EQ(b->Stdout(), "B runs\n");

  const std::string err = b->Stderr();
  const auto debug = Messages(err, "DEBUG");
  ASSERT_FALSE(debug.empty());
  const std::string id = "kelvo-" + HexOf(HostName()) + Sha1Hex("/bin/sh -c " + script);
  EXPECT_EQ(debug.front(), "connected to " + server->URL() + " as " + id);
  EXPECT_THAT(debug[1], MatchesRegex(R"(received message sequence:[0-9]+ subject:"jobs\.a" )"
                                     R"(data:"\{\\"Success\\":false\}" timestamp:[0-9]+)"));
  const std::string success =
      R"(data:"{\"PID\":4242,\"Success\":true,\"ExitCode\":0,\"Comment\":\"exit status 0\"}")";
  EXPECT_THAT(
      gateLines(err, R"(data:"{\"Command\")"),
      ElementsAre(
          R"(received message sequence:N subject:"jobs.a" data:"{\"Command\":[\"/x\"],\"PID\":7}" timestamp:T)",
          R"(received message sequence:N subject:"jobs.a" data:"{\"Error\":{\"Stderr\":null}}" timestamp:T)",
          R"(could not unmarshal to terminated event: sequence:N subject:"jobs.a" data:"{\"Error\":{\"Stderr\":null}}" timestamp:T)",
          "received message sequence:N subject:\"jobs.a\" " + success + " timestamp:T",
          "jobs.a terminated: {<nil> <nil> 0xP}", "jobs.a succeeded",
          "received message sequence:N subject:\"jobs.a\" " + success + " timestamp:T",
          "jobs.a terminated: {<nil> <nil> 0xP}"));

  const std::string pid = StartedPID(err);
  ASSERT_FALSE(pid.empty());
  EXPECT_THAT(Messages(err, "NOTICE"),
              ElementsAre("started command `/bin/sh -c " + script + "`, PID: " + pid,
                          "command terminated: exit status 0"));
  EXPECT_THAT(Messages(err, "WARNING"), IsEmpty());
  EXPECT_LT(err.find("jobs.a succeeded"), err.find("started command"));
  EXPECT_THAT(history("jobs.b"),
              ElementsAre(StartedEvent({"/bin/sh", "-c", script}, pid), TerminatedEvent(pid)));
}

TEST_F(RunTest, EveryEndOtherThanExitZeroIsPublishedAsAnErrorEvent) {
  const std::string notExecutable = dir->File("garbage");
  std::ofstream(notExecutable) << "\x01\x02 not a program\n";
  chmod(notExecutable.c_str(), 0755);
  struct Case {
    std::string name;
    std::vector<std::string> command;
    std::vector<std::string> events;  // "STARTED" stands for the started event of the run
  } cases[] = {
      {"exit code 3", {"/bin/sh", "-c", "exit 3"}, {"STARTED", R"({"Error":{"Stderr":null}})"}},
      {"killed", {"/bin/sh", "-c", "kill -KILL $$"}, {"STARTED", R"({"Error":{"Stderr":null}})"}},
      {"launch refused",
       {notExecutable},
       {R"({"Error":{"Op":"fork/exec","Path":")" + notExecutable + R"(","Err":8}})",
        R"({"Error":{}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string subject = "outcome." + std::to_string(&c - cases);
    std::vector<std::string> args = {"-S", subject, "--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    auto r = run(args);
    EXPECT_EQ(r.status.String(), "exit status 0") << r.err;
    std::vector<std::string> expected;
    for (const auto& e : c.events)
      expected.push_back(e == "STARTED" ? StartedEvent(c.command, StartedPID(r.err)) : e);
    EXPECT_EQ(history(subject), expected);
  }
}

// The system refuses a script without an interpreter line. The error event carries the reason,
// and the log says it too, in a line of its own before the terminated line, which can only say
// "<nil>".
TEST_F(RunTest, ALaunchRefusedForWantOfAnInterpreterLineIsLoggedWithItsReason) {
  const std::string script = dir->File("job");
  std::ofstream(script) << "echo never\n";
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  auto r = run({"-S", "noexec.job", "--", script});
  EXPECT_EQ(r.status.String(), "exit status 0") << r.err;
  EXPECT_EQ(r.out, "");
  // Every log line above DEBUG (other lines, such as a sanitizer's, are not kelvo's).
  std::vector<std::string> lines;
  for (const LogLine& line : LogLines(r.err)) {
    if (!line.level.empty() && line.level != "DEBUG")
      lines.push_back(line.level + " " + line.message);
  }
  EXPECT_THAT(lines, ElementsAre("ERROR command not started: fork/exec " + script +
                                     ": exec format error (a script needs a first line such as "
                                     "#!/bin/sh)",
                                 "NOTICE command terminated: <nil>"));
  EXPECT_EQ(history("noexec.job").front(),
            R"({"Error":{"Op":"fork/exec","Path":")" + script + R"(","Err":8}})");
}

TEST_F(RunTest, FailuresBeforeTheStartEndWithTheirTextAndStatusOneAndPublishNothing) {
  const std::string plainFile = dir->File("plain");
  std::ofstream(plainFile) << "echo\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {"no command word", {"-S", "f.0"}, "a command is required is required"},
      {"not on the search path",
       {"-S", "f.1", "--", "no-such-program-kelvo"},
       R"(exec: "no-such-program-kelvo": executable file not found in $PATH)"},
      {"not executable",
       {"-S", "f.2", "--", plainFile},
       "exec: \"" + plainFile + "\": permission denied"},
      // A literal NATS subject, but the streaming server takes no wildcard character at all, so
      // kelvo refuses it before connecting.
      {"a gate refused",
       {"-S", "f.3", "-w", "bad*", "--", "/bin/true"},
       R"(invalid wait channel "bad*": has the wildcard character "*", which NATS Streaming )"
       "refuses in a channel name"},
      {"the third gate refused",
       {"-S", "f.4", "-w", "first", "-w", "twice", "-w", "twice", "--", "/bin/true"},
       "stan: duplicate durable registration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.status.String(), "exit status 1");
    ASSERT_FALSE(r.err.empty());
    EXPECT_TRUE(r.err.ends_with("\n" + c.text + "\n") || r.err == c.text + "\n") << r.err;
    EXPECT_THAT(Messages(r.err, "NOTICE"), IsEmpty());
    EXPECT_THAT(history(c.args[1]), IsEmpty());
  }
  // The run whose third gate was refused closed its second gate, then its first, then its
  // connection.
  const std::string id = "kelvo-" + HexOf(HostName()) + Sha1Hex("/bin/true");
  const std::string log = server->DevServerLog();
  auto closed = [&](const std::string& channel) {
    return log.rfind("close of subscription of client \"" + id + "\" on \"" + channel + "\"");
  };
  ASSERT_NE(closed("twice"), std::string::npos) << log;
  ASSERT_NE(closed("first"), std::string::npos) << log;
  EXPECT_LT(closed("twice"), closed("first")) << log;
  EXPECT_LT(closed("first"), log.rfind("closed client \"" + id + "\"")) << log;
}

// Events on a subject that cannot carry them would be lost after the job ran; a gate on one
// could never open. So such a name ends the run before it connects.
TEST_F(RunTest, ABadSubjectOrWaitChannelIsRefusedBeforeConnectingAndTheJobNeverRuns) {
  const std::string ran = dir->File("ran");
  struct Case {
    std::vector<std::string> names;
    std::string text;
  } cases[] = {
      {{"-S", "a b"}, R"(invalid subject "a b": contains white space)"},
      {{"-S", "jobs.*"}, R"(invalid subject "jobs.*": has the wildcard token "*")"},
      {{"-S", "jobs..b"}, R"(invalid subject "jobs..b": has an empty token)"},
      {{"-S", "jobs.b."}, R"(invalid subject "jobs.b.": has an empty token)"},
      {{"-S", "jobs\x01.b"}, R"(invalid subject "jobs\x01.b": contains a control byte)"},
      {{"-S", "bad.0", "-w", "jobs.a", "-w", "x.>"},
       R"(invalid wait channel "x.>": has the wildcard token ">")"},
      {{"-S", "bad.1", "-w", ""}, R"(invalid wait channel "": empty)"},
      // Literal NATS subjects, but no channel names the streaming server takes: both events
      // would be refused after the job ran.
      {{"-S", "x>"},
       R"(invalid subject "x>": has the wildcard character ">", which NATS Streaming refuses )"
       "in a channel name"},
      {{"-S", "bad.2", "-w", "jobs/a"},
       R"(invalid wait channel "jobs/a": has the character "/", which NATS Streaming refuses )"
       "in a channel name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> args = c.names;
    args.insert(args.end(), {"--", "/bin/sh", "-c", "touch " + ran});
    auto r = run(args);
    EXPECT_EQ(r.status.String(), "exit status 1");
    // The text alone: no log line, so not even a connection was made.
    EXPECT_EQ(r.err, c.text + "\n");
    EXPECT_FALSE(std::ifstream(ran).good()) << "the job ran";
    if (c.names[1].starts_with("bad.")) {
      EXPECT_THAT(history(c.names[1]), IsEmpty());
    }
  }
  EXPECT_THAT(server->DevServerLog(), Not(HasSubstr("client \"kelvo-")));
}

TEST_F(RunTest, TheDefaultSubjectAndClientIdComeFromTheCommandLine) {
  const std::string digest = Sha1Hex("/bin/echo a b");
  // One argument "a b" and two arguments a and b give the same command-line text, so both runs
  // present the same client id and publish on the same default subject.
  size_t runs = 0;
  for (auto words : {std::vector<std::string>{"/bin/echo", "a b"},
                     std::vector<std::string>{"/bin/echo", "a", "b"}}) {
    std::vector<std::string> args = {"--"};
    args.insert(args.end(), words.begin(), words.end());
    auto r = run(args);
    EXPECT_EQ(r.status.String(), "exit status 0");
    EXPECT_EQ(r.out, "a b\n");
    EXPECT_EQ(Messages(r.err, "DEBUG").front(),
              "connected to " + server->URL() + " as kelvo-" + HexOf(HostName()) + digest);
    EXPECT_EQ(history("kelvo.cmd." + digest).size(), 2 * ++runs);
  }
}

TEST_F(RunTest, AnExplicitSubjectIsUsedUnchangedAndLeavesTheClientIdAlone) {
  auto r = run({"-S", "Reports.Of-Job_1", "--", "/bin/true"});
  EXPECT_EQ(r.status.String(), "exit status 0");
  const std::string digest = Sha1Hex("/bin/true");
  EXPECT_EQ(Messages(r.err, "DEBUG").front(),
            "connected to " + server->URL() + " as kelvo-" + HexOf(HostName()) + digest);
  const std::string pid = StartedPID(r.err);
  EXPECT_THAT(history("Reports.Of-Job_1"),
              ElementsAre(StartedEvent({"/bin/true"}, pid), TerminatedEvent(pid)));
  EXPECT_THAT(history("kelvo.cmd." + digest), IsEmpty());
}

TEST_F(RunTest, JobBStartsOnlyAfterJobASucceeded) {
  auto b = start({"-w", "chain.a", "-S", "chain.b", "--", "/bin/sh", "-c", "echo B runs"});
  ASSERT_TRUE(AwaitGate(*peer, *b, "chain.a"));
  auto a = run({"-S", "chain.a", "--", "/bin/sh", "-c", "echo A runs"});
  EXPECT_EQ(a.status.String(), "exit status 0");
  EXPECT_EQ(a.out, "A runs\n");
  auto status = b->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0");
  EXPECT_EQ(b->Stdout(), "B runs\n");
  EXPECT_THAT(b->Stderr(), HasSubstr("chain.a succeeded"));
  EXPECT_EQ(history("chain.b").size(), 2u);
}

TEST_F(RunTest, TwoGatesMustBothOpen) {
  auto b = start({"-w", "g.one", "-w", "g.two", "-S", "g.b", "--", "/bin/true"});
  ASSERT_TRUE(AwaitGate(*peer, *b, "g.one"));
  ASSERT_TRUE(AwaitGate(*peer, *b, "g.two"));
  publish("g.one", kSuccess);
  ASSERT_TRUE(b->WaitForStderr("g.one succeeded"));
  // One gate open, the other closed: the command has not started and nothing was published.
  EXPECT_TRUE(b->Running());
  EXPECT_THAT(b->Stderr(), Not(HasSubstr("started command")));
  EXPECT_THAT(history("g.b"), IsEmpty());
  publish("g.two", R"({"success":true})");
  auto status = b->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0");
  EXPECT_THAT(b->Stderr(), HasSubstr("g.two succeeded"));
  EXPECT_EQ(history("g.b").size(), 2u);
}

// Many gates' deliveries share the client library's few threads: each gate still opens on its
// own channel's success only, and the durables replay what came while no run waited.
TEST_F(RunTest, ManyGatesOpenEachOnItsOwnSuccessAndReplayWhatCameMeanwhile) {
  constexpr int kGates = 30;
  std::vector<std::string> args = {"-n", "many"};
  for (int i = 0; i < kGates; ++i) args.insert(args.end(), {"-w", "m." + std::to_string(i)});
  args.insert(args.end(), {"-S", "m.b", "--", "/bin/true"});
  auto b = start(args);
  for (int i = 0; i < kGates; ++i) ASSERT_TRUE(AwaitGate(*peer, *b, "m." + std::to_string(i)));
  for (int i = 1; i < kGates; ++i) publish("m." + std::to_string(i), kSuccess);
  ASSERT_TRUE(b->WaitForStderr("m." + std::to_string(kGates - 1) + " succeeded"));
  EXPECT_TRUE(b->Running());
  EXPECT_THAT(b->Stderr(), Not(HasSubstr("started command")));
  publish("m.0", kSuccess);
  auto status = b->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0") << b->Stderr();

  for (int i = 0; i < kGates; ++i) publish("m." + std::to_string(i), kSuccess);
  auto again = run(args);
  EXPECT_EQ(again.status.String(), "exit status 0") << again.err;
  EXPECT_THAT(again.err, HasSubstr("started command"));
}

TEST_F(RunTest, ADurableReplaysASuccessPublishedWhileNoWaiterRan) {
  const std::vector<std::string> waiter = {"-n", "replay", "-w", "r.a",
                                           "-S", "r.b",    "--", "/bin/true"};
  auto first = start(waiter);
  ASSERT_TRUE(AwaitGate(*peer, *first, "r.a"));
  publish("r.a", kSuccess);
  auto status = first->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0");

  // Published while no waiter runs: the same durable gets it on its next run.
  publish("r.a", R"({"Success":true,"Comment":"while away"})");
  auto again = run(waiter);
  EXPECT_EQ(again.status.String(), "exit status 0");
  EXPECT_THAT(again.err, HasSubstr("while away"));
  EXPECT_THAT(again.err, HasSubstr("r.a succeeded"));

  // A new durable name starts with new messages only: none of the older successes opens it.
  auto fresh = start({"-n", "another", "-w", "r.a", "-S", "r.c", "--", "/bin/true"});
  ASSERT_TRUE(AwaitGate(*peer, *fresh, "r.a"));
  EXPECT_TRUE(fresh->Running());
  const std::string err = fresh->Stderr();
  EXPECT_THAT(err, Not(HasSubstr("succeeded")));
  EXPECT_THAT(err, Not(HasSubstr("Comment")));
}

}  // namespace
}  // namespace kelvo::test
