// Signals sent to the kelvo binary itself: relayed to the job while it runs, acting on kelvo
// while it still waits at its gates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "tests/e2e/channel_client.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/kelvo_runner.h"
#include "tests/e2e/kelvo_test.h"

namespace kelvo::e2e {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using SignalTest = KelvoTest;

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

}  // namespace
}  // namespace kelvo::e2e
