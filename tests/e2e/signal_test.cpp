// Signals sent to the kelvo binary itself: relayed to the job while it runs, acting on kelvo
// while it still waits at its gates.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <thread>

#include "tests/support/assertions.h"
#include "tests/support/kelvo_runner.h"
#include "tests/support/kelvo_test.h"
#include "tests/support/servers.h"
#include "tests/support/silent_listener.h"
#include "tests/support/streaming_client.h"

namespace kelvo::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using SignalTest = KelvoTest;

// Sends one signal to a process over and over from a thread of its own, until stopped. Through a
// process descriptor, so that no signal can reach another process that gets the id once the
// target has been reaped.
class SignalFlood {
 public:
  SignalFlood(pid_t pid, int sig) : fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {
    thread_ = std::thread([this, sig] {
      while (!stop_.load() && syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0) {
        sent_.fetch_add(1);
        std::this_thread::sleep_for(50us);
      }
    });
  }
  ~SignalFlood() { Stop(); }
  bool Ok() const { return fd_ >= 0; }
  long Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return sent_.load();
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  std::thread thread_;
};

// The job's shell traps hang-up and USR1 and runs until the test creates a file, so the test
// alone decides when it ends.
TEST_F(SignalTest, SignalsSentBackToBackAreAllRelayedToTheRunningJob) {
  const std::string stop = dir->File("stop");
  auto kelvo = start({"-S", "relay.both", "--", "/bin/sh", "-c",
                      "trap 'echo got HUP' HUP; trap 'echo got USR1' USR1; echo ready; "
                      "while [ ! -e " +
                          stop + " ]; do sleep 0.02; done"});
  ASSERT_TRUE(kelvo);
  ASSERT_TRUE(kelvo->WaitForStderr("starting forwarding signals")) << kelvo->Stderr();
  ASSERT_TRUE(kelvo->WaitForStdout("ready\n"));

  // Only kelvo is signalled: the job sees them through the relay alone.
  ASSERT_TRUE(kelvo->Signal(SIGHUP));
  ASSERT_TRUE(kelvo->Signal(SIGUSR1));
  EXPECT_TRUE(kelvo->WaitForStdout("got HUP")) << kelvo->Stdout();
  EXPECT_TRUE(kelvo->WaitForStdout("got USR1")) << kelvo->Stdout();
  std::ofstream(stop).put('\n');

  auto status = kelvo->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0") << kelvo->Stderr();
  const auto infos = Messages(kelvo->Stderr(), "INFO");
  EXPECT_THAT(infos, Contains("forwarded signal hangup"));
  EXPECT_THAT(infos, Contains("forwarded signal user defined signal 1"));
  const auto events = history("relay.both");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], R"({"PID":)" + StartedPID(kelvo->Stderr()) +
                           R"(,"Success":true,"ExitCode":0,"Comment":"exit status 0"})");
}

// The job signals kelvo as soon as it starts, while kelvo's first log line, the launch's, waits
// for a log reader that lags (its standard error a full pipe): every signal reaches the job, and
// the hang-up, interrupt and termination do not end kelvo as they would before the launch.
TEST_F(SignalTest, SignalsTheJobSendsKelvoAsItStartsAreRelayedToIt) {
  const std::vector<std::string> names = {"USR1", "TERM", "HUP", "INT"};
  std::string script;
  for (const auto& name : names) script += "trap 'echo got " + name + "' " + name + "; ";
  for (const auto& name : names) script += "kill -" + name + " $PPID; ";
  script += "echo sent; " + waitForFile("stop");
  int log[2];
  ASSERT_EQ(pipe2(log, O_CLOEXEC), 0);
  const std::size_t filler = FillPipe(log[1]);
  std::string err;
  std::thread reader;
  // Read to the end on every way out, also when an assertion fails: declared before kelvo, so
  // joined once kelvo and the job are gone.
  struct Join {
    std::thread& t;
    int fd;
    ~Join() {
      if (t.joinable()) t.join();
      close(fd);
    }
  } join{reader, log[0]};
  auto options = Program(KelvoArgs(*server, {"-S", "relay.early", "--", "/bin/sh", "-c", script}),
                         {"KELVO_LOG_LEVEL=info"});  // the launch's line the first
  options.descriptors[2] = log[1];
  auto kelvo = StartProgram(std::move(options));
  close(log[1]);
  ASSERT_GT(filler, 0u);
  ASSERT_TRUE(kelvo);
  ASSERT_TRUE(kelvo->WaitForStdout("sent\n")) << kelvo->Stdout();
  ASSERT_TRUE(SkipFiller(log[0], filler));
  reader = std::thread([&err, fd = log[0]] {
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
      if (n > 0) err.append(buffer, static_cast<std::size_t>(n));
      if (n < 0 && errno != EINTR) return;
    }
  });
  for (const auto& name : names) {
    EXPECT_TRUE(kelvo->WaitForStdout("got " + name + "\n")) << kelvo->Stdout();
  }
  touch("stop");
  auto status = kelvo->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0");
  reader.join();
  const auto infos = Messages(err, "INFO");
  for (const char* name : {"user defined signal 1", "terminated", "hangup", "interrupt"}) {
    EXPECT_THAT(infos, Contains(std::string("forwarded signal ") + name)) << err;
  }
  const auto events = history("relay.early");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], R"({"PID":)" + StartedPID(err) +
                           R"(,"Success":true,"ExitCode":0,"Comment":"exit status 0"})");
}

TEST_F(SignalTest, ATerminationRelayedToTheJobEndsItAndIsReportedAsAnError) {
  auto kelvo = start({"-S", "relay.term", "--", "/bin/sleep", "600"});
  ASSERT_TRUE(kelvo);
  ASSERT_TRUE(kelvo->WaitForStderr("starting forwarding signals")) << kelvo->Stderr();

  ASSERT_TRUE(kelvo->Signal(SIGTERM));
  auto status = kelvo->Wait();
  ASSERT_TRUE(status);
  // kelvo itself outlives the signal and reports the job's end.
  EXPECT_EQ(status->String(), "exit status 0") << kelvo->Stderr();
  EXPECT_THAT(Messages(kelvo->Stderr(), "INFO"), ElementsAre("forwarded signal terminated"));
  EXPECT_THAT(Messages(kelvo->Stderr(), "NOTICE"),
              Contains("command terminated: signal: terminated"));
  const auto events = history("relay.term");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], R"({"Error":{"Stderr":null}})");
}

// Hang-ups flood kelvo from before the job's end until kelvo has ended: those that arrive once
// the relay has stopped wait until the end event is stored, then end kelvo as a hang-up does.
TEST_F(SignalTest, AHangUpFloodAroundTheJobsEndLosesNoEndEventAndThenEndsKelvo) {
  constexpr int kRuns = 25;
  int stored = 0, endedByHangup = 0;
  long sent = 0, forwarded = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    const std::string subject = "flood." + std::to_string(run);
    const std::string go = "go." + std::to_string(run);
    auto kelvo = start(
        {"-S", subject, "--", "/bin/sh", "-c", "trap '' HUP; echo ready; " + waitForFile(go)});
    ASSERT_TRUE(kelvo);
    ASSERT_TRUE(kelvo->WaitForStderr("starting forwarding signals")) << kelvo->Stderr();
    ASSERT_TRUE(kelvo->WaitForStdout("ready\n"));
    SignalFlood flood(kelvo->PID(), SIGHUP);
    ASSERT_TRUE(flood.Ok());
    ASSERT_TRUE(kelvo->WaitForStderr("forwarded signal hangup")) << kelvo->Stderr();
    touch(go);
    auto status = kelvo->Wait();
    sent += flood.Stop();
    ASSERT_TRUE(status);
    const std::string err = kelvo->Stderr();
    EXPECT_THAT(Messages(err, "NOTICE"), Contains("command terminated: exit status 0"));
    forwarded += std::ranges::count(Messages(err, "INFO"), "forwarded signal hangup");
    const auto events = history(subject);
    if (events.size() == 2 &&
        events[1] == R"({"PID":)" + StartedPID(err) +
                         R"(,"Success":true,"ExitCode":0,"Comment":"exit status 0"})") {
      ++stored;
    }
    // Ended by a hang-up held until the event was out, or, when none came between the relay's
    // end and kelvo's exit, as after any run.
    if (status->Signal() == SIGHUP) ++endedByHangup;
    EXPECT_TRUE(status->Signal() == SIGHUP || status->String() == "exit status 0")
        << status->String() << "\n"
        << err;
  }
  std::cout << "hang-up flood: " << kRuns << " runs, " << sent << " SIGHUP sent, " << forwarded
            << " forwarded to the job, " << stored << " end events stored, " << endedByHangup
            << " runs ended by the hang-up\n";
  EXPECT_EQ(stored, kRuns);
}

// The streaming server stalls while the end event is out: a termination and an interrupt that
// arrive meanwhile wait for it, then the first of them ends kelvo.
TEST_F(SignalTest, ATerminationWhileTheEndEventWaitsForAStalledServerIsHeldUntilItIsStored) {
  auto kelvo = start({"-S", "held.term", "--", "/bin/sh", "-c", waitForFile("go")});
  ASSERT_TRUE(kelvo);
  ASSERT_TRUE(kelvo->WaitForStderr("starting forwarding signals")) << kelvo->Stderr();
  // The started event is stored before the server stalls.
  for (auto end = std::chrono::steady_clock::now() + kDeadline;
       history("held.term").empty() && std::chrono::steady_clock::now() < end;) {
  }
  ASSERT_EQ(history("held.term").size(), 1u);
  ASSERT_TRUE(server->SignalDevServer(SIGSTOP));
  touch("go");
  ASSERT_TRUE(kelvo->WaitForStderr("stopped forwarding signals")) << kelvo->Stderr();
  ASSERT_TRUE(kelvo->Signal(SIGTERM));
  ASSERT_TRUE(kelvo->Signal(SIGINT));
  EXPECT_FALSE(kelvo->Wait(500ms)) << "ended before its end event was stored";
  ASSERT_TRUE(server->SignalDevServer(SIGCONT));

  auto status = kelvo->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Signal(), SIGTERM) << status->String();
  const auto events = history("held.term");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], R"({"PID":)" + StartedPID(kelvo->Stderr()) +
                           R"(,"Success":true,"ExitCode":0,"Comment":"exit status 0"})");
  EXPECT_THAT(Messages(kelvo->Stderr(), "WARNING"), IsEmpty());
}

// Before the job starts there is nothing to relay to: the signal ends kelvo, and nothing is
// published.
TEST_F(SignalTest, ASignalWhileTheGateWaitsEndsKelvoAndPublishesNothing) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::string subject = "gated." + std::to_string(sig);
    const std::string channel = "never." + std::to_string(sig);
    auto kelvo = start({"-S", subject, "-w", channel, "--", "/bin/true"});
    ASSERT_TRUE(kelvo);
    ASSERT_TRUE(AwaitGate(*peer, *kelvo, channel)) << kelvo->Stderr();

    ASSERT_TRUE(kelvo->Signal(sig));
    auto status = kelvo->Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Signal(), sig) << status->String();
    EXPECT_THAT(Messages(kelvo->Stderr(), "NOTICE"), IsEmpty());
    EXPECT_THAT(history(subject), IsEmpty());
  }
}

// Three servers that take the connection and never answer hold the connect for 2 s each. A
// signal sent meanwhile ends kelvo at once, on both transports, and nothing runs.
TEST(SignalsWhileConnecting, EndKelvoAtOnceThoughNoServerAnswers) {
  auto servers = StartSilentListeners(3);
  ASSERT_OK(servers);
  const std::string url = servers->URLs;
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (const std::string transport : {"stan", "jetstream"}) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(transport + " " + std::to_string(sig));
      auto kelvo = StartProgram(
          Program({KelvoPath(), "-s", url, "-S", "never.connected", "--", "/bin/echo", "ran"},
                  {"KELVO_TRANSPORT=" + transport}));
      ASSERT_TRUE(kelvo);
      std::this_thread::sleep_for(500ms);  // into the connect, as `timeout` would be
      const auto sent = std::chrono::steady_clock::now();
      ASSERT_TRUE(kelvo->Signal(sig));
      auto status = kelvo->Wait();
      const auto took = std::chrono::steady_clock::now() - sent;
      ASSERT_TRUE(status);
      EXPECT_EQ(status->Signal(), sig) << status->String() << kelvo->Stderr();
      // The connect alone would have gone on for 5.5 s more.
      EXPECT_LT(took, 3s);
      EXPECT_EQ(kelvo->Stdout(), "");
      slowest = std::max(slowest, took);
    }
  }
  std::cout << "signals while connecting: 6 runs, the slowest ended "
            << std::chrono::duration_cast<std::chrono::microseconds>(slowest).count() / 1000.0
            << " ms after its signal\n";
}

}  // namespace
}  // namespace kelvo::test
