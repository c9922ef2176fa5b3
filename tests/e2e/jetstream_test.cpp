// kelvo over JetStream, against real nats-server instances (one, or three routed into a cluster)
// with the npm client nats as the third party that reads kelvo's events and publishes successes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/assertions.h"
#include "tests/support/jetstream_fixture.h"
#include "tests/support/kelvo_runner.h"
#include "tests/support/process_fixture.h"
#include "tests/support/server_fixture.h"
#include "tests/support/servers.h"

namespace kelvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

using Stored = StoredMessage;

std::string streamOf(std::string_view subject) {
  return KelvoStreamOf(subject);
}

class JetStream : public JetStreamTest {
 protected:
  // The streams but the bucket of the waiting runs, which a run that waited long enough made.
  std::vector<std::string> eventStreams() {
    auto names = streamNames();
    std::erase(names, "KV_KELVO_WAITING");
    return names;
  }
};

TEST_F(JetStream, EventsGoToAStreamMadeForTheSubjectWithAnIdThatNoOtherEventHas) {
  auto first = run({"-S", "jobs.a", "--", "/bin/echo", "hi"});
  ASSERT_EQ(first.status.String(), "exit status 0") << first.err;
  EXPECT_EQ(first.out, "hi\n");
  auto second = run({"-S", "jobs.a", "--", "/bin/echo", "hi"});
  ASSERT_EQ(second.status.String(), "exit status 0") << second.err;

  auto events = stored("jobs.a");
  ASSERT_EQ(events.size(), 4u);
  const std::vector<std::string> argv = {"/bin/echo", "hi"};
  const std::string pids[] = {StartedPID(first.err), StartedPID(second.err)};
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(events[2 * run].data, StartedEvent(argv, pids[run]));
    EXPECT_EQ(events[2 * run + 1].data, TerminatedEvent(pids[run]));
  }
  std::set<std::string> ids;
  for (const auto& e : events) {
    EXPECT_EQ(e.stream, streamOf("jobs.a"));
    EXPECT_FALSE(e.msgId.empty());
    ids.insert(e.msgId);
  }
  EXPECT_EQ(ids.size(), 4u) << "a repeated Nats-Msg-Id would make the server drop an event";

  auto streams = JsonLines(peer("streams", {}).out);
  ASSERT_EQ(streams.size(), 1u);
  auto& s = streams[0];
  EXPECT_EQ(std::string(s["name"].GetString()), "KELVO_" + Sha1Hex("jobs.a").substr(0, 16));
  ASSERT_EQ(s["subjects"].Size(), 1u);
  EXPECT_EQ(std::string(s["subjects"][0].GetString()), "jobs.a");
  EXPECT_EQ(std::string(s["storage"].GetString()), "file");
  EXPECT_EQ(std::string(s["retention"].GetString()), "limits");
  EXPECT_EQ(std::string(s["discard"].GetString()), "old");
  EXPECT_EQ(s["max_msgs"].GetInt64(), 100000);
  EXPECT_EQ(s["replicas"].GetInt(), 1);
}

TEST_F(JetStream, WithoutASubjectTheEventsGoToTheCommandLinesSubject) {
  auto r = run({"--", "/bin/echo", "x y"});
  ASSERT_EQ(r.status.String(), "exit status 0") << r.err;
  // The hash is taken over the words joined by a space, with no quotes around the argument that
  // itself contains one.
  auto events = stored("kelvo.cmd." + Sha1Hex("/bin/echo x y"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].data, TerminatedEvent(StartedPID(r.err)));
}

TEST_F(JetStream, TheGateOpensOnlyOnASuccessWithTheSameLinesAsOnNatsStreaming) {
  auto b = start({"-w", "jobs.a", "-S", "jobs.b", "--", "/bin/echo", "B runs"});
  ASSERT_TRUE(awaitGate(*b, "jobs.a"));
  publish("jobs.a", R"({"Command":["/x"],"PID":7})");
  publish("jobs.a", R"({"Error":{"Stderr":null}})");
  publish("jobs.a", "not json");
  // This is the last of the three messages, so once it is logged the earlier two have been handled
  // as well. Only then does the missing "started command" prove that none of them opened the gate.
  ASSERT_TRUE(b->WaitForStderr("not json"));
  EXPECT_THAT(b->Stderr(), Not(HasSubstr("started command")));
  publish("jobs.a", kSuccess);
  auto status = b->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0");
  EXPECT_EQ(b->Stdout(), "B runs\n");
  const auto debug = Messages(b->Stderr(), "DEBUG");
  EXPECT_THAT(debug, testing::Contains(MatchesRegex(
                         R"(received message sequence:[0-9]+ subject:"jobs\.a" )"
                         R"(data:"\{\\"PID\\":4242,\\"Success\\":true,.*\}" timestamp:[0-9]+)")));
  // The line prints three values, of which only the last is set for a success. It is an address
  // that changes from run to run, hence the pattern.
  EXPECT_THAT(
      debug, testing::Contains(MatchesRegex(R"(jobs\.a terminated: \{<nil> <nil> 0x[0-9a-f]+\})")));
  EXPECT_THAT(debug, testing::Contains("jobs.a succeeded"));
  EXPECT_EQ(stored("jobs.b").size(), 2u);
}

TEST_F(JetStream, ANewDurableSeesOnlySuccessesPublishedAfterItWasMade) {
  // Leaves a success in the stream before the durable exists; the gate below must not open on it.
  ASSERT_EQ(run({"-S", "jobs.a", "--", "true"}).status.String(), "exit status 0");
  auto b = start({"-n", "job-b", "-w", "jobs.a", "--", "/bin/echo", "B runs"});
  ASSERT_TRUE(awaitGate(*b, "jobs.a"));
  // The consumer has by now delivered a later message, so an older success would already have
  // shown up in the log.
  EXPECT_THAT(b->Stderr(), Not(HasSubstr("succeeded")));
  publish("jobs.a", kSuccess);
  auto status = b->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(b->Stdout(), "B runs\n");
}

TEST_F(JetStream, AResumedDurableGetsTheSuccessItMissedOnceOnly) {
  auto first = start({"-n", "job-b", "-w", "jobs.a", "--", "true"});
  ASSERT_TRUE(awaitGate(*first, "jobs.a"));
  publish("jobs.a", kSuccess);
  // The first instance has to be gone before the next one starts, because a second one with the
  // same name and channel is refused while it runs.
  ASSERT_TRUE(first->Wait());

  // Published while no instance of B runs: replayed to the next one.
  ASSERT_EQ(run({"-S", "jobs.a", "--", "true"}).status.String(), "exit status 0");
  // No awaitGate is needed here: the success is already stored and the durable made by the first
  // run still has it to deliver.
  auto replayed = run({"-n", "job-b", "-w", "jobs.a", "--", "/bin/echo", "B again"});
  EXPECT_EQ(replayed.status.String(), "exit status 0");
  EXPECT_EQ(replayed.out, "B again\n");

  // That success was acknowledged: the run after waits for a new one.
  auto third = start({"-n", "job-b", "-w", "jobs.a", "--", "/bin/echo", "B third"});
  ASSERT_TRUE(awaitGate(*third, "jobs.a"));
  EXPECT_THAT(third->Stderr(), Not(HasSubstr("started command")));
  EXPECT_THAT(third->Stderr(), Not(HasSubstr("succeeded")));
  EXPECT_TRUE(third->Running());
  // Still at the gate, kelvo has no job to relay the signal to and is ended by SIGTERM itself.
  EXPECT_EQ(third->Stop().String(), "signal 15");
}

// Every gate consumer says whose it is, also while no run waits; one that an older kelvo left
// without that text, or that has another, is brought up to date by the next run that resumes it.
TEST_F(JetStream, AGateConsumerSaysWhoseItIsAndAnOlderOneIsBroughtUpToDate) {
  const std::string stream = streamOf("jobs.a");
  const std::string consumer = GateConsumerOf("job-b", "jobs.a");
  const std::string whose = "kelvo gate: jobs.b waits for jobs.a";
  auto description = [&] {
    auto r = peer("consumer", {stream, consumer});
    EXPECT_EQ(r.status.String(), "exit status 0") << r.err;
    auto lines = JsonLines(r.out);
    return lines.size() == 1 ? std::string(lines[0]["description"].GetString()) : "?";
  };
  const std::vector<std::string> args = {"-n", "job-b",  "-w", "jobs.a",
                                         "-S", "jobs.b", "--", "true"};
  auto made = start(args);
  ASSERT_TRUE(awaitGate(*made, "jobs.a"));
  EXPECT_EQ(description(), whose);
  EXPECT_EQ(made->Stop().String(), "signal 15");
  EXPECT_EQ(description(), whose);

  for (const std::string older : {"", "nightly import"}) {
    SCOPED_TRACE("left as \"" + older + "\"");
    auto edit = peer("describe-consumer", {stream, consumer, older});
    ASSERT_EQ(edit.status.String(), "exit status 0") << edit.err;
    ASSERT_EQ(description(), older);
    auto resumed = start(args);
    ASSERT_TRUE(awaitGate(*resumed, "jobs.a"));
    EXPECT_EQ(description(), whose);
    EXPECT_EQ(resumed->Stop().String(), "signal 15");
  }
}

TEST_F(JetStream, AnOperatorsStreamIsUsedAsItIsAndNoStreamOfKelvosIsMadeBesideIt) {
  auto add = peer("add-stream", {"OPS", "1", "ops.>"});
  ASSERT_EQ(add.status.String(), "exit status 0") << add.err;
  auto b = start({"-w", "ops.a", "-S", "ops.b", "--", "true"});
  ASSERT_TRUE(awaitGate(*b, "ops.a"));
  ASSERT_EQ(run({"-S", "ops.a", "--", "true"}).status.String(), "exit status 0");
  auto status = b->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0");
  EXPECT_THAT(eventStreams(), ElementsAre("OPS"));
  for (const auto& e : stored("ops.b")) EXPECT_EQ(e.stream, "OPS");
  EXPECT_EQ(stored("ops.b").size(), 2u);
  auto consumers = peer("consumers", {"OPS"}).out;
  EXPECT_THAT(consumers, HasSubstr("-" + Sha1Hex("ops.a").substr(0, 12) + "\n"));
}

// An event that the server refuses for good is lost at once. The warning is followed by a line
// of its own that names the subject and the event, so that it can be published again by hand.
TEST_F(JetStream, ALostEventIsNamedWithItsSubjectInALineOfItsOwn) {
  auto add = peer("add-one-message-stream", {"ONE", "lost.a"});
  ASSERT_EQ(add.status.String(), "exit status 0") << add.err;
  auto r = run({"-S", "lost.a", "--", "true"});
  EXPECT_EQ(r.status.String(), "exit status 0") << r.err;
  std::vector<std::string> warnings;
  for (const LogLine& line : LogLines(r.err)) {
    if (line.level == "WARNING" || line.message.starts_with("command terminated")) {
      warnings.push_back(line.message);
    }
  }
  EXPECT_THAT(warnings, ElementsAre("command terminated: exit status 0",
                                    MatchesRegex("could not publish event: nats: .+"),
                                    "lost event on lost.a: " + TerminatedEvent(StartedPID(r.err))))
      << r.err;
  ASSERT_EQ(stored("lost.a").size(), 1u);
}

// The README's move from kelvo's per-subject streams to one stream of the operator's, step by
// step with a third-party client: refused while kelvo's streams hold the subjects, then kelvo's
// streams removed, the operator's made, and the chain set up again uses it alone.
TEST_F(JetStream, KelvosOwnStreamsGiveWayToAnOperatorsStreamOnceRemoved) {
  ASSERT_EQ(run({"-S", "up.a", "--", "true"}).status.String(), "exit status 0");
  ASSERT_EQ(run({"-S", "up.b", "--", "true"}).status.String(), "exit status 0");
  const std::string kelvoA = "KELVO_" + Sha1Hex("up.a").substr(0, 16);
  const std::string kelvoB = "KELVO_" + Sha1Hex("up.b").substr(0, 16);
  EXPECT_THAT(streamNames(), UnorderedElementsAre(kelvoA, kelvoB));

  auto refused = peer("add-stream-once", {"UP", "1", "up.>"});
  EXPECT_EQ(refused.status.String(), "exit status 1");
  EXPECT_THAT(refused.err, HasSubstr("subjects overlap with an existing stream"));
  for (const auto& name : {kelvoA, kelvoB}) {
    auto removed = peer("delete-stream", {name});
    ASSERT_EQ(removed.status.String(), "exit status 0") << removed.err;
  }
  auto added = peer("add-stream-once", {"UP", "1", "up.>"});
  ASSERT_EQ(added.status.String(), "exit status 0") << added.err;

  // Set up again as a new chain: the waiting job first.
  auto b = start({"-w", "up.a", "-S", "up.b", "--", "true"});
  ASSERT_TRUE(awaitGate(*b, "up.a"));
  ASSERT_EQ(run({"-S", "up.a", "--", "true"}).status.String(), "exit status 0");
  auto status = b->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0") << b->Stderr();
  EXPECT_THAT(eventStreams(), ElementsAre("UP"));
  const auto events = stored("up.b");
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e.stream, "UP");
}

// The README's move of a chain from NATS Streaming to JetStream: a success published there is
// not seen here, and the chain starts again as a new one, its waiting job released by hand once
// its gate waits.
TEST_F(JetStream, AChainMovedFromNatsStreamingStartsAgainAsANewChain) {
  auto streaming = StreamingServer::Start();
  ASSERT_OK(streaming);
  auto a = RunProgram(Program(KelvoArgs(**streaming, {"-S", "move.a", "--", "true"})));
  ASSERT_EQ(a.status.String(), "exit status 0") << a.err;

  auto b = start({"-w", "move.a", "-S", "move.b", "--", "sh", "-c", "echo B runs"});
  ASSERT_TRUE(b);
  const std::string stream = "KELVO_" + Sha1Hex("move.a").substr(0, 16);
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (peer("consumers", {stream}).out.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
  }
  auto status = RunProgram(OverJetStream(*servers, KelvoEventsPath(), {"status", "move.a"}));
  EXPECT_EQ(status.out, "move.a: no event yet\n") << status.err;
  EXPECT_TRUE(b->Running());
  auto release =
      RunProgram(OverJetStream(*servers, KelvoEventsPath(), {"succeed", "--yes", "move.a"}));
  ASSERT_EQ(release.status.String(), "exit status 0") << release.err;
  auto ended = b->Wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->String(), "exit status 0") << b->Stderr();
  EXPECT_EQ(b->Stdout(), "B runs\n");
}

// What the README says of jobs that move between hosts: with the same -n, a job on another host
// name keeps its durable on JetStream (the success stored meanwhile is replayed at once), while on
// NATS Streaming its client id, and so its durable, is new there, and it waits for a new success.
TEST_F(JetStream, TheSameNameOnAnotherHostKeepsItsDurableOnJetStreamOnly) {
  auto probe = RunProcess(Program({"unshare", "--uts", "hostname", "kelvo-moved"}));
  if (!probe || probe->status.String() != "exit status 0") {
    GTEST_SKIP() << "no UTS namespace to be had here: " << (probe ? probe->err : probe.error());
  }
  // kelvo under another host name: a UTS namespace of its own.
  auto elsewhere = [](ProcessOptions options) {
    options.args.insert(options.args.begin(), {"unshare", "--uts", "sh", "-c",
                                               "hostname kelvo-moved && exec \"$0\" \"$@\""});
    return options;
  };
  const std::vector<std::string> job = {"-n", "mover", "-w", "mv.a", "-S", "mv.b", "--", "true"};
  constexpr std::string_view kSuccess = R"({"Success":true})";

  // JetStream: the first run makes the durable and is released; a success while nobody waits.
  auto first = start(job);
  ASSERT_TRUE(awaitGate(*first, "mv.a"));
  publish("mv.a", kSuccess);
  ASSERT_TRUE(first->Wait());
  publish("mv.a", kSuccess);
  auto moved = RunProgram(elsewhere(kelvo(job)));
  EXPECT_EQ(moved.status.String(), "exit status 0") << moved.err;
  EXPECT_THAT(moved.err, HasSubstr("mv.a succeeded"));

  // NATS Streaming: the same, but the run on the other host waits at a new durable.
  auto streaming = StreamingServer::Start();
  ASSERT_OK(streaming);
  auto peerClient =
      StreamingClient::Connect((*streaming)->URL(), (*streaming)->ClusterID(), PeerID());
  ASSERT_OK(peerClient);
  auto here = StartProgram(Program(KelvoArgs(**streaming, job)));
  ASSERT_TRUE(here);
  ASSERT_TRUE(AwaitGate(**peerClient, *here, "mv.a"));
  ASSERT_TRUE((*peerClient)->Publish("mv.a", kSuccess));
  ASSERT_TRUE(here->Wait());
  ASSERT_TRUE((*peerClient)->Publish("mv.a", kSuccess));
  const size_t seen = (*streaming)->DevServerLog().size();
  auto away = StartProgram(elsewhere(Program(KelvoArgs(**streaming, job))));
  ASSERT_TRUE(away);
  ASSERT_TRUE(
      (*streaming)
          ->WaitForDevServerLog("new subscription of client \"kelvo-" + HexOf("kelvo-moved"),
                                kDeadline, seen))
      << (*streaming)->DevServerLog();
  EXPECT_FALSE(away->WaitEndUnreaped(2s)) << away->Stderr();
  ASSERT_TRUE((*peerClient)->Publish("mv.a", kSuccess));
  auto ended = away->Wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->String(), "exit status 0") << away->Stderr();
}

TEST_F(JetStream, KelvoEventsFollowsKelvosStreamRulesAndLeavesNoConsumerBehind) {
  auto add = peer("add-stream", {"OPS", "1", "ops.>"});
  ASSERT_EQ(add.status.String(), "exit status 0") << add.err;
  auto events = [&](std::vector<std::string> rest) {
    return OverJetStream(*servers, KelvoEventsPath(), std::move(rest));
  };
  auto tail = Process::Spawn(events({"tail", "--all", "ops.a", "jobs.a"}));
  ASSERT_OK(tail);
  ASSERT_TRUE((*tail)->WaitForStderr("watching"));
  for (const char* subject : {"ops.a", "jobs.a"}) {
    auto r = RunProcess(events({"succeed", "--yes", subject}));
    ASSERT_OK(r);
    EXPECT_EQ(r->status.String(), "exit status 0") << r->err;
  }
  ASSERT_TRUE((*tail)->WaitForStdout("jobs.a #1 terminated PID 0"));
  EXPECT_EQ((*tail)->Stop().String(), "exit status 0");

  // Into the operator's stream, or kelvo's own for the subject, which the tail made.
  auto ops = stored("ops.a");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].stream, "OPS");
  EXPECT_EQ(ops[0].data, R"({"PID":0,"Success":true,"ExitCode":0,"Comment":"released by hand"})");
  auto jobs = stored("jobs.a");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].stream, streamOf("jobs.a"));
  EXPECT_FALSE(jobs[0].msgId.empty());
  EXPECT_THAT(streamNames(), testing::UnorderedElementsAre("OPS", streamOf("jobs.a")));
  // The tail's consumers went with it.
  for (const std::string& stream : {std::string("OPS"), streamOf("jobs.a")}) {
    auto consumers = peer("consumers", {stream});
    EXPECT_EQ(consumers.status.String(), "exit status 0") << consumers.err;
    EXPECT_EQ(consumers.out, "") << stream;
  }
}

// The first instance stays at its gate and holds the consumer, so the second, with the same -n and
// -w, cannot bind to it and must end before its command creates the marker.
TEST_F(JetStream, AnOverlappingRunOfTheSameIdentityWithAGateIsRefused) {
  auto b = start({"-n", "job-b", "-w", "jobs.a", "--", "true"});
  ASSERT_TRUE(awaitGate(*b, "jobs.a"));
  const std::string marker = dir->File("ran");
  auto second = run({"-n", "job-b", "-w", "jobs.a", "--", "touch", marker});
  EXPECT_EQ(second.status.String(), "exit status 1");
  EXPECT_THAT(second.err, HasSubstr("consumer is already bound to a subscription"));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The gates' consumers are asked for together. The first gate that fails in the order of the
// command line ends the run, with its own lines alone; the gates made beside it are closed and
// their consumers kept, free for the next run, which resumes them.
TEST_F(JetStream, AGateThatFailsAmongOthersEndsTheRunAndTheOthersAreLeftFreeForTheNext) {
  auto holder = start({"-n", "job-b", "-w", "jobs.b", "--", "true"});
  ASSERT_TRUE(awaitGate(*holder, "jobs.b"));
  const std::string marker = dir->File("ran");
  auto failed =
      run({"-n", "job-b", "-w", "jobs.a", "-w", "jobs.b", "-w", "jobs.c", "--", "touch", marker});
  EXPECT_EQ(failed.status.String(), "exit status 1");
  EXPECT_TRUE(failed.err.ends_with("consumer is already bound to a subscription\n")) << failed.err;
  EXPECT_THAT(Messages(failed.err, "NOTICE"),
              ElementsAre(testing::StartsWith("another run holds the gate on jobs.b: ")));
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Published while nobody waits on them: the kept consumers hold them for the next run.
  publish("jobs.a", kSuccess);
  publish("jobs.c", kSuccess);
  auto next = run({"-n", "job-b", "-w", "jobs.a", "-w", "jobs.c", "--", "touch", marker});
  EXPECT_EQ(next.status.String(), "exit status 0") << next.err;
  EXPECT_TRUE(std::filesystem::exists(marker));
  ASSERT_TRUE(holder->Signal(SIGTERM));
  ASSERT_TRUE(holder->Wait());
}

// A run of many gates spreads their requests over links of its own. It ends as a run of a few
// gates does: a held gate among them ends it with its lines alone, and the consumers made beside
// it keep what is published next for the run after.
TEST_F(JetStream, ManyGatesEndAsAFewDoAndTheirConsumersAreKeptForTheNextRun) {
  constexpr int kGates = 40, kHeld = 25;
  std::vector<std::string> channels;
  for (int i = 0; i < kGates; ++i) channels.push_back("jobs.many." + std::to_string(i));
  auto holder = start({"-n", "many", "-w", channels[kHeld], "--", "true"});
  ASSERT_TRUE(awaitGate(*holder, channels[kHeld]));
  const std::string marker = dir->File("ran");
  auto gatedOn = [&](bool withHeld) {
    std::vector<std::string> args = {"-n", "many"};
    for (int i = 0; i < kGates; ++i) {
      if (i != kHeld || withHeld) args.insert(args.end(), {"-w", channels[i]});
    }
    args.insert(args.end(), {"--", "touch", marker});
    return args;
  };
  auto failed = run(gatedOn(true));
  EXPECT_EQ(failed.status.String(), "exit status 1");
  EXPECT_TRUE(failed.err.ends_with("consumer is already bound to a subscription\n")) << failed.err;
  EXPECT_THAT(
      Messages(failed.err, "NOTICE"),
      ElementsAre(testing::StartsWith("another run holds the gate on " + channels[kHeld] + ": ")));
  EXPECT_THAT(Messages(failed.err, "WARNING"), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(marker));

  std::vector<std::string> successes;
  for (int i = 0; i < kGates; ++i) {
    if (i != kHeld) successes.insert(successes.end(), {channels[i], std::string(kSuccess)});
  }
  auto published = peer("publish", successes);
  ASSERT_EQ(published.status.String(), "exit status 0") << published.err;
  auto next = run(gatedOn(false));
  EXPECT_EQ(next.status.String(), "exit status 0") << next.err;
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_THAT(Messages(next.err, "WARNING"), IsEmpty());
  ASSERT_TRUE(holder->Signal(SIGTERM));
  ASSERT_TRUE(holder->Wait());
}

// A server without room for the links of a run of many gates leaves their requests to the run's
// own: the gates are set up, and the run says nothing of the links it could not make.
TEST(JetStreamLimits, ARunOfManyGatesOnAServerWithoutRoomForItsLinksSetsThemUpOnItsOwn) {
  auto servers = JetStreamServers::Start({.config = "max_connections: 2\n"});
  ASSERT_OK(servers);
  constexpr int kGates = 30;  // a link for every 12: one finds room, the other does not
  std::vector<std::string> args = {"-n", "limited"};
  for (int i = 0; i < kGates; ++i)
    args.insert(args.end(), {"-w", "jobs.limited." + std::to_string(i)});
  args.insert(args.end(), {"--", "/bin/echo", "ran"});
  auto waiter = StartProgram(OverJetStream(**servers, KelvoPath(), args));
  ASSERT_TRUE(waiter->WaitForStderr("waiting for a success on jobs.limited.0")) << waiter->Stderr();
  for (int i = 0; i < kGates; ++i) {
    // Room for the publisher comes once the waiter has closed its links.
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    RunResult a;
    do {
      a = RunProgram(OverJetStream(**servers, KelvoPath(),
                                   {"-S", "jobs.limited." + std::to_string(i), "--", "true"}));
    } while (a.status.String() != "exit status 0" && std::chrono::steady_clock::now() < end);
    ASSERT_EQ(a.status.String(), "exit status 0") << a.err;
  }
  auto status = waiter->Wait();
  ASSERT_TRUE(status) << waiter->Stderr();
  EXPECT_EQ(status->String(), "exit status 0") << waiter->Stderr();
  EXPECT_EQ(waiter->Stdout(), "ran\n");
  EXPECT_THAT(Messages(waiter->Stderr(), "WARNING"), IsEmpty()) << waiter->Stderr();
  EXPECT_THAT(Messages(waiter->Stderr(), "DEBUG"),
              testing::Contains(testing::StartsWith("set-up link not made")));
}

// Durable names that a consumer name would make alike ("team.a" and "team_a") wait on consumers
// of their own; a name that needs no replacement keeps the consumer it always had.
TEST_F(JetStream, DistinctDurableNamesWaitOnDistinctConsumers) {
  auto dotted = start({"-n", "team.a", "-w", "jobs.a", "--", "/bin/echo", "dotted"});
  ASSERT_TRUE(awaitGate(*dotted, "jobs.a"));
  auto plain = start({"-n", "team_a", "-w", "jobs.a", "--", "/bin/echo", "plain"});
  ASSERT_TRUE(awaitGate(*plain, "jobs.a")) << plain->Stderr();
  publish("jobs.a", kSuccess);
  for (auto& [p, out] : {std::pair{dotted.get(), "dotted\n"}, std::pair{plain.get(), "plain\n"}}) {
    auto status = p->Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->String(), "exit status 0") << p->Stderr();
    EXPECT_EQ(p->Stdout(), out);
  }
  const std::string channel = Sha1Hex("jobs.a").substr(0, 12);
  auto consumers = peer("consumers", {streamOf("jobs.a")});
  std::multiset<std::string> names;
  std::istringstream in(consumers.out);
  for (std::string name; std::getline(in, name);) names.insert(name);
  EXPECT_THAT(
      names, testing::UnorderedElementsAre(
                 "team_a-" + channel, "team_a-" + channel + "_" + Sha1Hex("team.a").substr(0, 12)));
}

// Refusals before the launch: status 1, the text, the command never run.
struct Refusal {
  // Also becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
  std::vector<std::string> env;
  std::string text;
  bool noServer = false;
};

class JetStreamRefusal : public JetStream, public ::testing::WithParamInterface<Refusal> {};

TEST_P(JetStreamRefusal, IsMadeBeforeTheLaunch) {
  const Refusal& c = GetParam();
  const std::string marker = dir->File("ran");
  std::vector<std::string> args = {"-S", "jobs.a", "--", "touch", marker};
  ProcessOptions o = kelvo(args, c.env);
  if (c.noServer) o.args[2] = "nats://127.0.0.1:" + std::to_string(FreePort());
  auto r = RunProcess(o);
  ASSERT_OK(r);
  EXPECT_EQ(r->status.String(), "exit status 1");
  EXPECT_THAT(r->err, HasSubstr(c.text));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_THAT(streamNames(), IsEmpty());
}

// The two replica cases fail at different points: "x" is refused as a value, while 3 lies within 1
// to 5 and is turned down by the single server when the stream is to be made.
INSTANTIATE_TEST_SUITE_P(
    Cases, JetStreamRefusal,
    ::testing::Values(
        Refusal{"UnknownTransport",
                {"KELVO_TRANSPORT=bogus"},
                R"(unknown transport "bogus" (want stan or jetstream))"},
        Refusal{"BadReplicaCount",
                {"KELVO_STREAM_REPLICAS=x"},
                R"(invalid KELVO_STREAM_REPLICAS "x" (want 1 to 5))"},
        Refusal{"StreamThatCannotBePlaced",
                {"KELVO_STREAM_REPLICAS=3"},
                "could not make stream " + streamOf("jobs.a") +
                    " for jobs.a: nats: replicas > 1 not supported in non-clustered mode"},
        Refusal{"NoServer", {}, "nats: no servers available for connection", true}),
    [](const auto& info) { return info.param.name; });

class PlainNats : public JetStream {
  JetStreamOptions options() const override { return {.jetstream = false}; }
};

TEST_F(PlainNats, AServerWithoutJetStreamIsNamedBeforeTheLaunch) {
  const std::string marker = dir->File("ran");
  // The first command line only publishes, the second also waits on a channel; both must end with
  // the same error.
  for (auto rest :
       {std::vector<std::string>{"-S", "jobs.a", "--", "touch", marker},
        std::vector<std::string>{"-S", "jobs.b", "-w", "jobs.a", "--", "touch", marker}}) {
    auto r = run(rest);
    EXPECT_EQ(r.status.String(), "exit status 1");
    // Drops the first line of stderr and compares all the rest, so any further output fails the
    // test. If there were no newline, npos + 1 wraps to 0 and the whole text would be compared.
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "nats: JetStream not enabled on the server\n");
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(JetStream, AGateWaitsThroughAServerRestartAndASuccessAfterItOpensIt) {
  auto b = start({"-w", "jobs.a", "--", "/bin/echo", "B runs"});
  ASSERT_TRUE(awaitGate(*b, "jobs.a"));
  servers->Kill(0);
  // The server must be back before the publication, which needs it. The waiting kelvo is the same
  // process throughout and has to reconnect by itself to receive the success.
  ASSERT_TRUE(servers->Restart(0)) << servers->Log(0);
  publish("jobs.a", kSuccess);
  auto status = b->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0");
  EXPECT_EQ(b->Stdout(), "B runs\n");
}

// KELVO_STREAM_REPLICAS is for the streams kelvo makes. One of kelvo's that exists keeps its
// replicas, and a run that asks for others says so; an operator's stream is never mentioned.
TEST_F(JetStream, AnExistingStreamOfKelvosWithOtherReplicasThanAskedIsNamedInAWarning) {
  auto made = run({"-S", "jobs.r", "--", "true"});
  ASSERT_EQ(made.status.String(), "exit status 0") << made.err;
  const std::string name = streamOf("jobs.r");
  struct Case {
    std::string replicas;
    std::vector<std::string> warnings;
  } cases[] = {
      {"", {}},
      {"1", {}},
      {"3",
       {"stream " + name +
        " for jobs.r has 1 replica, not the 3 of KELVO_STREAM_REPLICAS: kelvo "
        "does not change a stream that exists (an operator can: nats stream edit " +
        name + " --replicas 3)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replicas);
    auto r = run({"-S", "jobs.r", "--", "true"}, {"KELVO_STREAM_REPLICAS=" + c.replicas});
    EXPECT_EQ(r.status.String(), "exit status 0") << r.err;
    EXPECT_EQ(Messages(r.err, "WARNING"), c.warnings);
  }
  auto add = peer("add-stream", {"OPS", "1", "ops.>"});
  ASSERT_EQ(add.status.String(), "exit status 0") << add.err;
  auto ops = run({"-S", "ops.r", "--", "true"}, {"KELVO_STREAM_REPLICAS=3"});
  EXPECT_EQ(ops.status.String(), "exit status 0") << ops.err;
  EXPECT_THAT(Messages(ops.err, "WARNING"), IsEmpty());
  for (auto& d : JsonLines(peer("streams", {}).out)) EXPECT_EQ(d["replicas"].GetInt(), 1);
  EXPECT_EQ(stored("jobs.r").size(), 8u);  // the three runs' events and the first run's
}

// Three servers let a stream with three replicas keep its majority, two of three, when one of them
// is killed.
class JetStreamCluster : public JetStream {
  JetStreamOptions options() const override { return {.nodes = 3}; }
};

TEST_F(JetStreamCluster, BothEventsAreStoredWhenTheConnectedServerIsKilledDuringTheJob) {
  auto add = peer("add-stream", {"JOBS", "3", "jobs.>"});
  ASSERT_EQ(add.status.String(), "exit status 0") << add.err;
  // The job lasts until the file go appears, which puts the kill between the started and the
  // terminated event.
  auto a = start({"-S", "jobs.a", "--", "/bin/sh", "-c", waitForFile("go")});
  ASSERT_TRUE(a->WaitForStderr("started command"));
  const auto debug = Messages(a->Stderr(), "DEBUG");
  ASSERT_FALSE(debug.empty());
  // The first debug line begins with the address of the connected server, up to " as ", and NodeOf
  // turns that into the index to kill. Killing another server would not force kelvo to reconnect.
  const int node = servers->NodeOf(debug.front().substr(0, debug.front().find(" as ")));
  ASSERT_GE(node, 0) << debug.front();
  servers->Kill(node);
  // Must come after the kill; otherwise the job could end and its last event be stored while the
  // server was still up.
  touch("go");
  auto status = a->Wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0");
  EXPECT_THAT(a->Stderr(), Not(HasSubstr("WARNING")));
  auto events = stored("jobs.a");
  // Exactly two: neither event may be lost in the switch to another server, nor be stored twice by
  // a repeated publication.
  ASSERT_EQ(events.size(), 2u);
  const std::string pid = StartedPID(a->Stderr());
  EXPECT_EQ(events[0].data, StartedEvent({"/bin/sh", "-c", waitForFile("go")}, pid));
  EXPECT_EQ(events[1].data, TerminatedEvent(pid));
  EXPECT_EQ(events[1].stream, "JOBS");
}

// What becomes of the frozen node once kelvo has left it.
enum class Fate { Thawed, Killed };

class FrozenNode : public JetStreamCluster, public ::testing::WithParamInterface<Fate> {};

// The node kelvo is on is frozen (SIGSTOP) as the job ends, as a partition or a stalled disk
// would leave it: kelvo's pings go unanswered, it moves to another node and the end event is
// stored there, once, with no WARNING, within the minute an event is tried for. The frozen node
// is then let go (SIGCONT), and reads what kelvo had sent it, or killed: either way the stream
// holds each event once.
TEST_P(FrozenNode, TheEndEventIsStoredOnceThroughAnotherNode) {
  auto add = peer("add-stream", {"JOBS", "3", "jobs.>"});
  ASSERT_EQ(add.status.String(), "exit status 0") << add.err;
  const std::vector<std::string> job = {"/bin/sh", "-c", waitForFile("go")};
  std::vector<std::string> args = {"-S", "jobs.frozen", "--"};
  args.insert(args.end(), job.begin(), job.end());
  auto a = start(args);
  ASSERT_TRUE(a->WaitForStderr("started command"));
  const auto debug = Messages(a->Stderr(), "DEBUG");
  ASSERT_FALSE(debug.empty());
  const int node = servers->NodeOf(debug.front().substr(0, debug.front().find(" as ")));
  ASSERT_GE(node, 0) << debug.front();
  std::string others;
  for (int n = 0; n < servers->Nodes(); ++n) {
    if (n != node) others += (others.empty() ? "" : ",") + servers->URL(n);
  }

  ASSERT_TRUE(servers->Signal(node, SIGSTOP));
  const auto frozen = std::chrono::steady_clock::now();
  touch("go");
  auto status = a->Wait(90s);
  const auto took = std::chrono::steady_clock::now() - frozen;
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0");
  EXPECT_THAT(Messages(a->Stderr(), "WARNING"), IsEmpty());
  std::cout << "frozen node " << (GetParam() == Fate::Thawed ? "thawed" : "killed")
            << ": the end event stored through another node "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 1000.0
            << " s after the freeze\n";

  std::vector<Stored> events;
  if (GetParam() == Fate::Thawed) {
    ASSERT_TRUE(servers->Signal(node, SIGCONT));
    // Until the thawed node, which reads what kelvo had sent it, has caught up with the others.
    const auto end = std::chrono::steady_clock::now() + 30s;
    do {
      std::this_thread::sleep_for(200ms);
      events = storedAt(servers->URL(node), "jobs.frozen");
    } while (events.size() < 2 && std::chrono::steady_clock::now() < end);
  } else {
    servers->Kill(node);
  }
  events = storedAt(others, "jobs.frozen");
  ASSERT_EQ(events.size(), 2u);
  const std::string pid = StartedPID(a->Stderr());
  EXPECT_EQ(events[0].data, StartedEvent(job, pid));
  EXPECT_EQ(events[1].data, TerminatedEvent(pid));
  EXPECT_NE(events[0].msgId, events[1].msgId);
}

INSTANTIATE_TEST_SUITE_P(JetStreamCluster, FrozenNode,
                         ::testing::Values(Fate::Thawed, Fate::Killed), [](const auto& info) {
                           return info.param == Fate::Thawed ? "ThenThawed" : "ThenKilled";
                         });

}  // namespace
}  // namespace kelvo::test
