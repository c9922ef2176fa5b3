// kelvo as PID 1 of its own PID namespace, as a container's entry point runs: the kernel drops
// the default action of every signal sent to it, and every orphan in the namespace becomes its
// child. Needs root for the namespace, as CI has.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "tests/support/assertions.h"
#include "tests/support/kelvo_runner.h"
#include "tests/support/kelvo_test.h"
#include "tests/support/process_fixture.h"
#include "tests/support/servers.h"
#include "tests/support/silent_listener.h"

namespace kelvo::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class InitTest : public KelvoTest {
 protected:
  void SetUp() override {
    KelvoTest::SetUp();
    auto probe = RunProcess(Program({"unshare", "-pf", "--mount-proc", "/bin/true"}));
    if (!probe || probe->status.String() != "exit status 0") {
      GTEST_SKIP() << "no PID namespace to be had here: " << (probe ? probe->err : probe.error());
    }
  }

  // kelvo as PID 1 of a new PID namespace, with /proc of that namespace.
  std::unique_ptr<Process> startAsInit(std::vector<std::string> rest) {
    std::vector<std::string> args = {"unshare", "-pf", "--mount-proc"};
    for (auto& a : KelvoArgs(*server, std::move(rest))) args.push_back(std::move(a));
    return StartProgram(Program(std::move(args)));
  }
};

// The id, in this namespace, of the one child of parent (unshare's child: kelvo).
pid_t childOf(pid_t parent) {
  const std::string wanted = "PPid:\t" + std::to_string(parent);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line == wanted) return std::stoi(name);
    }
  }
  return 0;
}

// What `docker stop` does, from outside the namespace: the signal ends kelvo at once, with the
// status that a runtime reports for an end by it.
TEST_F(InitTest, AnEndingSignalAtTheGateEndsKelvoAtOnceWithTheStatusOfThatSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::string subject = "init.gated." + std::to_string(sig);
    const std::string channel = "init.never." + std::to_string(sig);
    auto unshare = startAsInit({"-S", subject, "-w", channel, "--", "/bin/true"});
    ASSERT_TRUE(unshare);
    ASSERT_TRUE(AwaitGate(*peer, *unshare, channel)) << unshare->Stderr();
    const pid_t kelvo = childOf(unshare->PID());
    ASSERT_NE(kelvo, 0);

    ASSERT_EQ(kill(kelvo, sig), 0);
    auto status = unshare->Wait();
    ASSERT_TRUE(status) << "kelvo ignored the signal";
    // unshare passes on its child's exit status.
    EXPECT_EQ(status->String(), "exit status " + std::to_string(128 + sig));
    EXPECT_THAT(Messages(unshare->Stderr(), "NOTICE"), IsEmpty());
    EXPECT_THAT(history(subject), IsEmpty());
  }
}

// The same while kelvo still connects, to three servers that take the connection and never
// answer (2 s each).
TEST_F(InitTest, AnEndingSignalWhileConnectingEndsKelvoAtOnceWithTheStatusOfThatSignal) {
  auto servers = StartSilentListeners(3);
  ASSERT_OK(servers);
  const std::string url = servers->URLs;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    auto unshare = StartProgram(Program({"unshare", "-pf", "--mount-proc", KelvoPath(), "-s", url,
                                         "-S", "init.unconnected", "--", "/bin/echo", "ran"}));
    ASSERT_TRUE(unshare);
    pid_t kelvo = 0;
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while ((kelvo = childOf(unshare->PID())) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    ASSERT_NE(kelvo, 0);
    std::this_thread::sleep_for(500ms);  // into the connect

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(kelvo, sig), 0);
    auto status = unshare->Wait();
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(status) << "kelvo ignored the signal";
    EXPECT_EQ(status->String(), "exit status " + std::to_string(128 + sig));
    EXPECT_LT(took, 3s);  // the connect alone would go on for 5.5 s
    EXPECT_EQ(unshare->Stdout(), "");
  }
}

// The job starts orphans that outlive the shells that started them; each becomes kelvo's child.
// The job itself waits until every one of them is gone from the process table, not a zombie,
// and fails if one still is after 10 s.
TEST_F(InitTest, OrphansAreReapedWhileTheJobRunsAndTheJobsEndIsReportedRight) {
  constexpr int kOrphans = 20;
  const std::string pids = dir->File("orphans");
  const std::string script =
      "i=0; while [ $i -lt " + std::to_string(kOrphans) +
      " ]; do (sleep 0.$((i % 3 + 1)) & echo $! >> " + pids +
      "); i=$((i + 1)); done; "
      "for p in $(cat " +
      pids +
      "); do "
      "  parent=$(awk '/^PPid/ {print $2}' /proc/$p/status 2>/dev/null); "
      "  [ -z \"$parent\" ] || [ \"$parent\" = 1 ] || { echo \"$p has parent $parent\"; exit 2; }; "
      "done; "
      "n=0; for p in $(cat " +
      pids +
      "); do "
      "  while [ -e /proc/$p ]; do "
      "    n=$((n + 1)); [ $n -lt 500 ] || { echo \"$p left as $(awk '/^State/ {print $2}' "
      "/proc/$p/status)\"; exit 1; }; "
      "    sleep 0.02; "
      "  done; "
      "done; echo all reaped";
  auto unshare = startAsInit({"-S", "init.orphans", "--", "/bin/sh", "-c", script});
  ASSERT_TRUE(unshare);
  auto status = unshare->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0") << unshare->Stderr();
  EXPECT_EQ(unshare->Stdout(), "all reaped\n");
  std::ifstream in(pids);
  int count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  EXPECT_EQ(count, kOrphans);
  std::cout << "as PID 1: " << count << " orphans reaped while the job ran\n";

  // The job itself was left to its own wait: its end is reported as anywhere else.
  const std::string err = unshare->Stderr();
  const std::string pid = StartedPID(err);
  EXPECT_THAT(Messages(err, "NOTICE"), Contains("command terminated: exit status 0"));
  EXPECT_THAT(Messages(err, "WARNING"), IsEmpty());
  const auto events = history("init.orphans");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1],
            R"({"PID":)" + pid + R"(,"Success":true,"ExitCode":0,"Comment":"exit status 0"})");
}

// While the job runs, a termination is relayed to it as anywhere else; the job's end by it is
// reported, and kelvo ends normally.
TEST_F(InitTest, ATerminationWhileTheJobRunsIsRelayedToIt) {
  auto unshare = startAsInit({"-S", "init.relay", "--", "/bin/sleep", "600"});
  ASSERT_TRUE(unshare);
  ASSERT_TRUE(unshare->WaitForStderr("starting forwarding signals")) << unshare->Stderr();
  const pid_t kelvo = childOf(unshare->PID());
  ASSERT_NE(kelvo, 0);
  ASSERT_EQ(kill(kelvo, SIGTERM), 0);
  auto status = unshare->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0") << unshare->Stderr();
  EXPECT_THAT(Messages(unshare->Stderr(), "INFO"), ElementsAre("forwarded signal terminated"));
  EXPECT_THAT(Messages(unshare->Stderr(), "NOTICE"),
              Contains("command terminated: signal: terminated"));
  EXPECT_THAT(history("init.relay"), Contains(R"({"Error":{"Stderr":null}})"));
}

}  // namespace
}  // namespace kelvo::test
