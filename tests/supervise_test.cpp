// The supervised command end to end: a driver process runs the probe as its child, the tests
// signal the driver and read what the driver printed, what it logged and what the probe saw.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/assertions.h"
#include "tests/support/supervise_harness.h"
#include "tests/support/temp_dir.h"

namespace kelvo::test {
namespace {

using Words = std::vector<std::string>;

Words probe(Words args) {
  args.insert(args.begin(), ProbePath());
  return args;
}

std::string line(const std::string& key, const std::string& value) {
  return key + ": " + value + "\n";
}

// What the probe recorded about the state it was started with.
struct ProbeState {
  std::set<int> fds;
  std::uint64_t blocked = 0, ignored = 0;
  std::vector<std::string> env;
};

ProbeState readState(const std::string& file) {
  ProbeState s;
  std::istringstream in(ReadFile(file));
  for (std::string l; std::getline(in, l);) {
    std::istringstream words(l);
    std::string key;
    words >> key;
    if (key == "fds") {
      for (int fd; words >> fd;) s.fds.insert(fd);
    } else if (key == "sigblk" || key == "sigign") {
      std::string hex;
      words >> hex;
      (key == "sigblk" ? s.blocked : s.ignored) = std::stoull(hex, nullptr, 16);
    } else if (key == "env") {
      s.env.push_back(l.substr(4));
    }
  }
  return s;
}

std::uint64_t bits(std::initializer_list<int> sigs) {
  std::uint64_t b = 0;
  for (int sig : sigs) b |= std::uint64_t{1} << (sig - 1);
  return b;
}

// Starts a driver whose probe waits for signals, and waits until the relay runs.
struct Relaying {
  explicit Relaying(DriverSetup setup) : driver(setup) {
    EXPECT_TRUE(driver.report.WaitFor("ready")) << driver.err.Text();
    EXPECT_TRUE(driver.err.WaitFor("starting forwarding signals")) << driver.err.Text();
  }
  Driver driver;
};

DriverSetup waitingProbe(Words probeArgs = {}) {
  probeArgs.insert(probeArgs.begin(), "--wait");
  return DriverSetup{.words = probe(probeArgs)};
}

// --- launch and end ------------------------------------------------------------------------

TEST(SuperviseLaunch, ScriptWithoutInterpreterLineIsNotRunByAShell) {
  auto dir = TempDir::Make();
  ASSERT_OK(dir);
  WriteFile(dir->File("job"), "echo should not run\n", 0755);
  Driver d({.words = {dir->File("job")}});
  EXPECT_EQ(d.out.All(),
            line("path", dir->File("job")) + line("args", dir->File("job")) +
                line("text", dir->File("job")) +
                line("start", "fork/exec " + dir->File("job") + ": exec format error") +
                line("wait", "exec: not started") + line("state", "<nil>"));
  EXPECT_EQ(d.err.All().find("started command"), std::string::npos);
  EXPECT_NE(d.err.All().find("command terminated: <nil>"), std::string::npos);
  EXPECT_EQ(WEXITSTATUS(d.Finish()), 0);
}

// The capture opened for a launch that failed is withdrawn: no relay runs, so the signals act on
// the wrapper as before the launch, a termination at once (no hold for an end to report).
TEST(SuperviseLaunch, AfterAFailedLaunchSignalsActAsBeforeIt) {
  auto dir = TempDir::Make();
  ASSERT_OK(dir);
  WriteFile(dir->File("job"), "echo should not run\n", 0755);
  Driver d({.options = {"--pause-after"}, .words = {dir->File("job")}});
  ASSERT_TRUE(d.out.WaitFor("paused\n"));
  for (int quiet : {SIGUSR1, SIGWINCH, SIGCHLD}) d.Send(quiet);
  d.Say("still here");
  ASSERT_TRUE(d.out.WaitFor("ack still here\n")) << d.out.Text();
  d.Send(SIGTERM);
  const int status = d.Finish();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_NE(d.out.All().find(line("wait", "exec: not started")), std::string::npos);
}

TEST(SuperviseLaunch, ExecuteBitOfAnotherUserPassesLookupButNotExec) {
  auto dir = TempDir::Make();
  ASSERT_OK(dir);
  DriverSetup setup;
  std::string job = dir->File("job");
  WriteFile(job, ReadFile(ProbePath()), 0700);
  if (getuid() == 0) {
    // Root may execute anything with an execute bit: run as nobody, with the bit for root only.
    chmod(dir->Path().c_str(), 0711);
    setup.options = {"--drop-user"};
  } else {
    chmod(job.c_str(), 0001);  // the owner's own bits decide for the owner
  }
  setup.words = {job};
  Driver d(setup);
  const std::string out = d.out.All();
  EXPECT_NE(out.find(line("start", "fork/exec " + job + ": permission denied")), std::string::npos)
      << out;
  EXPECT_EQ(WEXITSTATUS(d.Finish()), 0);
}

struct EndCase {
  Words probeArgs;
  std::string wait, state;
  int exitCode;
};

TEST(SuperviseEnd, StatusTexts) {
  const EndCase cases[] = {
      {{"--exit", "0"}, "ok", "exit status 0", 0},
      {{"--exit", "1"}, "exit status 1", "exit status 1", 1},
      {{"--exit", "3"}, "exit status 3", "exit status 3", 3},
      {{"--raise", "15"}, "signal: terminated", "signal: terminated", -1},
      {{"--raise", "9"}, "signal: killed", "signal: killed", -1},
      {{"--raise", "40"}, "signal: signal 40", "signal: signal 40", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Driver d({.words = probe(c.probeArgs)});
    const std::string out = d.out.All();
    EXPECT_NE(out.find(line("wait", c.wait) + line("state", c.state) +
                       line("exitcode", std::to_string(c.exitCode))),
              std::string::npos)
        << out;
    const std::string err = d.err.All();
    EXPECT_NE(err.find("[NOTICE]: command terminated: " + c.state + "\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("[NOTICE]: started command `" + ProbePath()), std::string::npos) << err;
    EXPECT_EQ(WEXITSTATUS(d.Finish()), 0);
  }
}

TEST(SuperviseEnd, CoreDump) {
  const std::string pattern = ReadFile("/proc/sys/kernel/core_pattern");
  if (pattern.empty() || pattern[0] == '|' || pattern[0] == '/') {
    GTEST_SKIP() << "core files would not land in the test's directory: " << pattern;
  }
  rlimit limit{};
  getrlimit(RLIMIT_CORE, &limit);
  if (limit.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "core size is limited";
  auto dir = TempDir::Make();  // the core file lands here and goes with it
  ASSERT_OK(dir);
  Driver d({.words = probe({"--core", "--raise", "11"}), .cwd = dir->Path()});
  const std::string out = d.out.All();
  EXPECT_NE(out.find(line("wait", "signal: segmentation fault (core dumped)")), std::string::npos)
      << out;
  EXPECT_EQ(WEXITSTATUS(d.Finish()), 0);
}

TEST(SuperviseEnd, CallOrder) {
  {
    Driver d({.options = {"--no-start"}, .words = probe({})});
    EXPECT_NE(d.out.All().find(line("wait", "exec: not started") + line("state", "<nil>")),
              std::string::npos);
    EXPECT_NE(d.err.All().find("[NOTICE]: command terminated: <nil>\n"), std::string::npos);
    EXPECT_EQ(d.err.All().find("forwarding"), std::string::npos);
  }
  {
    Driver d({.options = {"--start-twice", "--wait-twice"}, .words = probe({})});
    const std::string out = d.out.All();
    EXPECT_NE(out.find(line("start2", "exec: already started")), std::string::npos) << out;
    EXPECT_NE(out.find(line("wait", "ok")), std::string::npos) << out;
    EXPECT_NE(out.find(line("wait2", "exec: Wait was already called")), std::string::npos) << out;
  }
}

TEST(SuperviseEnd, WordsWithBlanksKeepApartInArgsOnly) {
  Driver d({.words = {"echo", "a b", "c"}});
  const std::string out = d.out.All();
  EXPECT_NE(out.find(line("args", "/usr/bin/echo|a b|c") + line("text", "/usr/bin/echo a b c")),
            std::string::npos)
      << out;
  EXPECT_NE(d.err.All().find("started command `/usr/bin/echo a b c`, PID: "), std::string::npos);
}

// --- the relay -----------------------------------------------------------------------------

struct RelayCase {
  int sig;
  std::string name;
};

TEST(SuperviseRelay, EachSignalReachesTheChild) {
  const RelayCase cases[] = {
      {SIGHUP, "hangup"},       {SIGINT, "interrupt"},
      {SIGTERM, "terminated"},  {SIGWINCH, "window changed"},
      {40, "signal 40"},        {SIGUSR1, "user defined signal 1"},
      {SIGPIPE, "broken pipe"}, {SIGSEGV, "segmentation fault"},
      {SIGQUIT, "quit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relaying r(waitingProbe());
    r.driver.Send(c.sig);
    EXPECT_TRUE(r.driver.report.WaitFor("signal " + std::to_string(c.sig) + "\n"));
    EXPECT_TRUE(r.driver.err.WaitFor("[INFO]: forwarded signal " + c.name + "\n"));
    if (c.sig != SIGTERM) r.driver.Send(SIGTERM);
    EXPECT_NE(r.driver.out.All().find(line("wait", "ok")), std::string::npos);
    EXPECT_EQ(WEXITSTATUS(r.driver.Finish()), 0);
  }
}

// The job signals the wrapper as soon as it runs, while the wrapper still writes its launch line
// to a log reader that lags, long before the relay's thread exists: the signal waits for the relay
// and reaches the child. It neither vanishes nor (hang-up, interrupt, termination) ends the
// wrapper as it would before the launch.
TEST(SuperviseRelay, SignalFromTheJobAsItStartsReachesIt) {
  // Interrupt, hang-up and termination would end the unfixed wrapper: the quiet one goes first.
  const RelayCase cases[] = {
      {SIGUSR1, "user defined signal 1"},
      {SIGTERM, "terminated"},
      {SIGHUP, "hangup"},
      {SIGINT, "interrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sig = std::to_string(c.sig);
    DriverSetup setup =
        waitingProbe({"--signal-parent", sig, "--exit-on", std::to_string(SIGUSR2)});
    setup.errHeld = true;
    Driver d(setup);
    ASSERT_TRUE(d.report.WaitFor("ready")) << d.report.Text();  // sent by now
    d.ReadErr();
    ASSERT_TRUE(d.err.WaitFor("starting forwarding signals")) << d.err.Text();
    // Relayed after the job's own, which the probe, taking the lowest first, reports before it.
    d.Send(SIGWINCH);
    ASSERT_TRUE(d.report.WaitFor("signal 28\n")) << d.report.Text();
    EXPECT_NE(d.report.Text().find("signal " + sig + "\n"), std::string::npos) << d.report.Text();
    d.Send(SIGUSR2);
    const int status = d.Finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_NE(d.out.All().find(line("wait", "ok")), std::string::npos);
    EXPECT_NE(d.err.All().find("[INFO]: forwarded signal " + c.name + "\n"), std::string::npos);
  }
}

TEST(SuperviseRelay, ProfilingSignalIsNeitherRelayedNorActedOn) {
  Relaying r(waitingProbe());
  r.driver.Send(SIGPROF);
  r.driver.Send(SIGWINCH);
  EXPECT_TRUE(r.driver.report.WaitFor("signal 28\n"));
  r.driver.Send(SIGTERM);
  const int status = r.driver.Finish();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(r.driver.report.All().find("signal 27\n"), std::string::npos);
  EXPECT_EQ(r.driver.err.All().find("profiling timer expired"), std::string::npos);
}

TEST(SuperviseRelay, SignalBlockedAtStartupIsStillRelayed) {
  DriverSetup setup = waitingProbe();
  setup.blocked = {SIGUSR2};
  Relaying r(setup);
  r.driver.Send(SIGUSR2);
  EXPECT_TRUE(r.driver.report.WaitFor("signal 12\n"));
  r.driver.Send(SIGTERM);
  EXPECT_EQ(WEXITSTATUS(r.driver.Finish()), 0);
}

TEST(SuperviseRelay, SignalsBackToBackAllArrive) {
  Relaying r(waitingProbe());
  for (std::size_t round = 1; round <= 50; ++round) {
    r.driver.Send(SIGUSR1);
    r.driver.Send(SIGUSR2);
    // The second arrives while the relay is still busy with the first, and is not lost.
    ASSERT_TRUE(r.driver.report.WaitForCount("signal 10\n", round)) << round;
    ASSERT_TRUE(r.driver.report.WaitForCount("signal 12\n", round)) << round;
  }
  r.driver.Send(SIGTERM);
  EXPECT_EQ(WEXITSTATUS(r.driver.Finish()), 0);
}

TEST(SuperviseRelay, BurstOfMixedSignals) {
  Relaying r(waitingProbe());
  const int mix[] = {SIGUSR1, SIGUSR2, SIGWINCH, 40,      50,     64,
                     SIGALRM, SIGHUP,  SIGINT,   SIGCONT, SIGURG, SIGCHLD};
  for (int i = 0; i < 1000; ++i) r.driver.Send(mix[i % std::size(mix)]);
  // The last arrival of each number is relayed, never dropped.
  for (int sig : mix) {
    if (sig == SIGCHLD) continue;
    EXPECT_TRUE(r.driver.report.WaitFor("signal " + std::to_string(sig) + "\n")) << sig;
  }
  // Keep signalling through the child's end and the relay's stop: the driver survives it all.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    // Standard signals above SIGTERM's number: lower ones would go first, again and again, and
    // hold it back; real-time ones queue without merging and would bury the driver.
    const int harmless[] = {SIGURG, SIGWINCH, SIGXCPU, SIGIO, SIGPWR};
    for (int i = 0; !stop.load() && i < 1000000; ++i)
      r.driver.Send(harmless[i % std::size(harmless)]);
  });
  r.driver.Send(SIGTERM);
  r.driver.AwaitExit();  // not reaped: its id stays valid for the sender
  stop.store(true);
  sender.join();
  const int status = r.driver.Finish();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(r.driver.out.All().find(line("wait", "ok")), std::string::npos);
  const std::string err = r.driver.err.All();
  EXPECT_EQ(err.find("forwarded signal child exited"), std::string::npos);
  for (auto at = err.find("could not forward"); at != std::string::npos;
       at = err.find("could not forward", at + 1)) {
    const std::string l = err.substr(at, err.find('\n', at) - at);
    EXPECT_NE(l.find(": os: process already finished"), std::string::npos) << l;
  }
  EXPECT_NE(err.find("stopped forwarding signals"), std::string::npos);
}

std::string processState(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos ? "" : stat.substr(close + 2, 1);
}

TEST(SuperviseRelay, SuspendStopsOnlyTheChild) {
  Relaying r(waitingProbe({"--default", std::to_string(SIGTSTP)}));
  const pid_t child = r.driver.ProbePID();
  ASSERT_GT(child, 0);
  r.driver.Send(SIGTSTP);
  ASSERT_TRUE(r.driver.err.WaitFor("[INFO]: forwarded signal stopped\n"));
  ASSERT_TRUE(Eventually([&] { return processState(child) == "T"; }));
  EXPECT_NE(processState(r.driver.pid()), "T");
  r.driver.Send(SIGCONT);
  EXPECT_TRUE(r.driver.report.WaitFor("signal 18\n"));
  r.driver.Send(SIGTERM);
  const int status = r.driver.Finish();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(r.driver.out.All().find(line("wait", "ok")), std::string::npos);
}

TEST(SuperviseRelay, OwnFaultIsStillFatal) {
  DriverSetup setup = waitingProbe();
  setup.options = {"--fault-after-start"};
  // Built with AddressSanitizer, the driver would otherwise report the fault and exit.
  setup.env.push_back("ASAN_OPTIONS=handle_segv=0");
  Relaying r(setup);
  r.driver.Say("fault");
  const int status = r.driver.Finish();
  ASSERT_TRUE(WIFSIGNALED(status)) << status << r.driver.err.Text();
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
}

// --- what the child inherits ---------------------------------------------------------------

TEST(SuperviseChild, DescriptorsOfTheWrapperStayOut) {
  auto dir = TempDir::Make();
  ASSERT_OK(dir);
  const std::string state = dir->File("state");
  DriverSetup setup{.options = {"--open-own", "--opener-thread"},
                    .words = probe({"--state", state}),
                    .extraDescriptor = true};
  Driver d(setup);
  EXPECT_NE(d.out.All().find(line("wait", "ok")), std::string::npos);
  // 3 (the report pipe) and 5 were inherited by the driver; all it opened itself stays out.
  EXPECT_EQ(readState(state).fds, (std::set<int>{0, 1, 2, 3, 5}));
}

TEST(SuperviseChild, StandardDescriptorClosedAtStartStaysClosed) {
  auto dir = TempDir::Make();
  ASSERT_OK(dir);
  const std::string state = dir->File("state");
  // The driver's own descriptors now take the free low numbers, the one it opens among them.
  Driver d({.options = {"--open-own"}, .words = probe({"--state", state}), .closed = {0, 2}});
  EXPECT_NE(d.out.All().find(line("wait", "ok")), std::string::npos);
  EXPECT_EQ(readState(state).fds, (std::set<int>{1, 3}));
}

struct SignalStateCase {
  std::string what;
  std::vector<int> blocked, ignored;
  std::uint64_t childBlocked, childIgnored;
};

TEST(SuperviseChild, SignalState) {
  const SignalStateCase cases[] = {
      {"plain start", {}, {}, 0, 0},
      {"blocked and ignored at start",
       {SIGUSR1, SIGTERM, SIGINT, SIGCHLD, 40},
       {SIGPIPE, SIGUSR2, SIGTSTP},
       bits({SIGUSR1, 40}),
       0},
      {"under nohup", {}, {SIGHUP}, 0, bits({SIGHUP})},
      {"interrupt ignored", {}, {SIGINT, SIGQUIT}, 0, bits({SIGINT})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dir = TempDir::Make();
    ASSERT_OK(dir);
    const std::string state = dir->File("state");
    // The driver also ignores SIGPIPE after start-up, as the streaming library does.
    Driver d({.options = {"--ignore-pipe"},
              .words = probe({"--state", state}),
              .blocked = c.blocked,
              .ignored = c.ignored});
    EXPECT_NE(d.out.All().find(line("wait", "ok")), std::string::npos);
    const ProbeState s = readState(state);
    EXPECT_EQ(s.blocked, c.childBlocked) << std::hex << s.blocked;
    EXPECT_EQ(s.ignored, c.childIgnored) << std::hex << s.ignored;
  }
}

TEST(SuperviseChild, EnvironmentKeepsTheFirstOfEachName) {
  auto dir = TempDir::Make();
  ASSERT_OK(dir);
  const std::string state = dir->File("state");
  Driver d({.words = probe({"--state", state}),
            .env = {"PATH=/usr/bin:/bin", "A=1", "B=2", "A=3", "C", "B=4", "D=x=y"}});
  EXPECT_NE(d.out.All().find(line("wait", "ok")), std::string::npos);
  EXPECT_EQ(readState(state).env, (Words{"PATH=/usr/bin:/bin", "A=1", "B=2", "C", "D=x=y"}));
}

// --- the wrapper outside the relay ---------------------------------------------------------

// Signals sent before a ping have all been handled once the driver answers it.
void expectAlive(Driver& d, const std::string& ping) {
  d.Say(ping);
  EXPECT_TRUE(d.out.WaitFor("ack " + ping + "\n")) << d.out.Text();
}

const int kIgnoredOutside[] = {SIGUSR1, SIGUSR2, SIGPIPE,   SIGALRM, SIGCHLD,  SIGURG,
                               SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGWINCH, SIGIO,
                               SIGPWR,  34,      40,        64};

// Ending the wrapper at once, with a core dump for some: the driver runs in a directory of its own.
const int kEndingOutside[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGABRT, SIGSEGV, SIGSYS};

// The ending signals while the driver pauses at one point of the run. After the relay, a
// hang-up, interrupt or termination waits until the job's end has been reported (the driver
// pauses where the wrapper publishes it), then ends the wrapper as by that signal; every other
// one, and all of them before the start, end it at once.
struct EndingCase {
  std::string pause;   // the driver's pause option
  std::string logged;  // a log line that must come first, empty for none
  bool holds;          // hang-up, interrupt and termination wait for the end's report
  std::string never;   // output an ending signal leaves out
};

enum EndingPoint { kBeforeStart, kAfterTheRelay };

const EndingCase kEndingCases[] = {
    {"--pause-before", "", false, "start:"},
    {"--pause-after", "stopped forwarding signals", true, "released"},
};

void endingSignalsEndTheWrapper(const EndingCase& c) {
  for (int sig : kEndingOutside) {
    SCOPED_TRACE(sig);
    const bool held = c.holds && (sig == SIGHUP || sig == SIGINT || sig == SIGTERM);
    auto dir = TempDir::Make();
    ASSERT_OK(dir);
    Driver d({.options = {c.pause}, .words = probe({}), .cwd = dir->Path()});
    ASSERT_TRUE(d.out.WaitFor("paused\n"));
    if (!c.logged.empty()) {
      ASSERT_TRUE(d.err.WaitFor(c.logged));
    }
    for (int quiet : kIgnoredOutside) d.Send(quiet);
    expectAlive(d, "still here");
    d.Send(sig);
    if (held) {
      expectAlive(d, "held");
      d.Send(SIGINT);  // the first one held is the one acted on
      expectAlive(d, "still held");
      d.Say("go");
    }
    const int status = d.Finish();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(d.out.All().find(c.never), std::string::npos);
  }
}

TEST(SuperviseOutside, BeforeStartEndingSignalsEndTheWrapper) {
  endingSignalsEndTheWrapper(kEndingCases[kBeforeStart]);
}

TEST(SuperviseOutside, BeforeStartSuspendStopsTheWrapper) {
  Driver d({.options = {"--pause-before"}, .words = probe({})});
  ASSERT_TRUE(d.out.WaitFor("paused\n"));
  d.Send(SIGTSTP);
  const int status = d.Finish();
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
  EXPECT_EQ(WSTOPSIG(status), SIGTSTP);
  d.Send(SIGCONT);
  expectAlive(d, "continued");
  d.Say("go");
  EXPECT_NE(d.out.All().find(line("wait", "ok")), std::string::npos);
}

TEST(SuperviseOutside, NohupKeepsHangupIgnored) {
  Driver d({.options = {"--pause-before"}, .words = probe({}), .ignored = {SIGHUP}});
  ASSERT_TRUE(d.out.WaitFor("paused\n"));
  d.Send(SIGHUP);
  expectAlive(d, "after hangup");
  d.Say("go");
  EXPECT_EQ(WEXITSTATUS(d.Finish()), 0);
}

TEST(SuperviseOutside, AfterTheRelayStopsSuspendAndQuietSignalsAreIgnored) {
  Driver d({.options = {"--pause-after"}, .words = probe({})});
  ASSERT_TRUE(d.out.WaitFor("paused\n"));
  ASSERT_TRUE(d.err.WaitFor("stopped forwarding signals"));
  for (int quiet : kIgnoredOutside) d.Send(quiet);
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) d.Send(sig);
  expectAlive(d, "after the relay");
  d.Say("go");
  const int status = d.Finish();
  ASSERT_TRUE(WIFEXITED(status)) << status;  // not stopped
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(d.err.All().find("could not forward"), std::string::npos);
}

TEST(SuperviseOutside, AfterTheRelayEndingSignalsEndTheWrapperOnceTheEndIsReported) {
  endingSignalsEndTheWrapper(kEndingCases[kAfterTheRelay]);
}

TEST(SuperviseOutside, WithNothingHeldTheEndingSignalsEndTheWrapperAtOnceAfterTheRelease) {
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Driver d({.options = {"--pause-after", "--pause-released"}, .words = probe({})});
    ASSERT_TRUE(d.err.WaitFor("stopped forwarding signals"));
    d.Say("go");
    ASSERT_TRUE(d.out.WaitFor("released\n"));
    d.Send(sig);
    const int status = d.Finish();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
  }
}

}  // namespace
}  // namespace kelvo::test
