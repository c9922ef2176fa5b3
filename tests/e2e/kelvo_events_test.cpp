// kelvo-events beside real kelvo jobs, over both transports: the dev server for NATS Streaming,
// nats-server -js for JetStream. What tail and status show, what succeed publishes and whom it
// releases, and that watching takes nothing a waiting job needs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/support/assertions.h"
#include "tests/support/kelvo_runner.h"
#include "tests/support/process_fixture.h"
#include "tests/support/server_fixture.h"
#include "tests/support/servers.h"

namespace kelvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Tests compare this as exact text, so the order of the keys matters as well as their values. In
// readable form the same event shows as: terminated PID 0: success, exit code 0 ("released by
// hand").
constexpr std::string_view kRelease =
    R"({"PID":0,"Success":true,"ExitCode":0,"Comment":"released by hand"})";
// The server's time of an event, in the local zone.
const std::string kTime =
    R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2}))";

// A closing newline adds no empty entry, so "a\nb\n" gives two lines, while text after the last
// newline counts as a line of its own. Empty text gives an empty vector, on which front() and
// back() must not be called.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A regex for a literal text.
std::string literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The set holds the backslash itself too. "jobs.a" becomes "jobs\.a", so that the dot matches
    // a dot and not just any character.
    if (std::string_view(R"(\^$.|?*+()[]{})").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// What JetStream's headers add to a line (NATS Streaming has none): the run and its host, and
// on an end how long it ran.
const std::string kRunNote = R"(( \[run [0-9a-f]{12}( on [^],]+)?(, ran [0-9.]+m?s)?\])?)";

// Subject and command are escaped, but pid goes in as it stands, as do kTime and kRunNote, which
// are regex pieces already. MatchesRegex has to match the whole line, so the optional note must
// close the pattern for one expectation to fit both transports.
std::string startedLine(const std::string& subject, int seq, const std::string& pid,
                        const std::string& command) {
  return kTime + " " + literal(subject) + " #" + std::to_string(seq) + " started PID " + pid +
         ": " + literal(command) + kRunNote;
}

// A job that ran well leaves two events on its subject, so its end has the number after its start:
// #1 and #2 for the first job, #3 and #4 for the second. The comment and its quotes are escaped
// along with the rest of the text.
std::string terminatedLine(const std::string& subject, int seq, const std::string& pid,
                           const std::string& comment = "exit status 0") {
  return kTime + " " + literal(subject) + " #" + std::to_string(seq) + " terminated PID " + pid +
         literal(": success, exit code 0 (\"" + comment + "\")") + kRunNote;
}

// This event shows neither a PID nor an exit code, so a command that exits with 3 and one that
// exits with 1 read the same here.
std::string failedLine(const std::string& subject, int seq) {
  return kTime + " " + literal(subject) + " #" + std::to_string(seq) +
         literal(" error: the job failed (an exit status other than 0, or a signal)") + kRunNote;
}

// The transport is the parameter: the value of KELVO_TRANSPORT.
class KelvoEvents : public ::testing::TestWithParam<std::string> {
 protected:
  // A fatal failure here makes GoogleTest skip the test's body, so the tests can use the servers
  // without checking them again. Each test has its own fixture object and expects subjects without
  // earlier events, whose numbers start at 1.
  void SetUp() override {
    servers = StartTransportServers(GetParam());
    ASSERT_TRUE(servers.Started());
  }

  // The choice rests on which server was started, not on the parameter's text. When this is false,
  // program() dereferences servers.jetstream instead.
  bool streaming() const { return servers.streaming != nullptr; }
  std::string url() const { return servers.URL(); }

  // The program with the connection's options, then rest.
  ProcessOptions program(const std::string& path, std::vector<std::string> rest) const {
    if (!streaming()) return OverJetStream(*servers.jetstream, path, std::move(rest));
    // The connection's options come before the command, as in: kelvo-events -s URL -c CLUSTER tail
    // jobs.a.
    std::vector<std::string> args = {path, "-s", url(), "-c", servers.streaming->ClusterID()};
    args.insert(args.end(), rest.begin(), rest.end());
    return Program(std::move(args), {"KELVO_TRANSPORT=stan"});
  }
  ProcessOptions kelvo(std::vector<std::string> rest) const {
    return program(KelvoPath(), std::move(rest));
  }
  ProcessOptions events(std::vector<std::string> rest) const {
    return program(KelvoEventsPath(), std::move(rest));
  }

  // A tail that watches already.
  std::unique_ptr<Process> tail(std::vector<std::string> rest) {
    // The command goes in front of the caller's options and subjects, so {"--all", "jobs.a"}
    // becomes tail --all jobs.a.
    rest.insert(rest.begin(), "tail");
    auto p = StartProgram(events(std::move(rest)));
    // Without --all a tail shows new events only, so a job started before this notice could go
    // unseen. It is an EXPECT because GoogleTest's ASSERT macros can't be used in a function that
    // returns a value.
    EXPECT_TRUE(p && p->WaitForStderr("kelvo-events: watching ")) << (p ? p->Stderr() : "");
    return p;
  }

  // A kelvo job on subject, run to its end; the PID of its command.
  std::string job(const std::string& subject, std::vector<std::string> command) {
    // {"/bin/echo", "one"} becomes -S jobs.a -- /bin/echo one. The "--" separates kelvo's own
    // options from the command's, such as the -c of sh.
    command.insert(command.begin(), {"-S", subject, "--"});
    auto r = RunProgram(kelvo(std::move(command)));
    // This holds for failing commands too: kelvo itself ends with 0 after sh -c "exit 3", and the
    // failure is found only in the published event.
    EXPECT_EQ(r.status.String(), "exit status 0") << r.err;
    return StartedPID(r.err);
  }

  // Waits until the process has written n lines on standard output; they are the result.
  std::vector<std::string> awaitLines(Process& p, size_t n) {
    // The wait also ends at the deadline or when the process has ended, so the result can be
    // shorter than n, and it can be longer if more was written. Callers therefore check the size
    // or match all the lines.
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (lines(p.Stdout()).size() < n && std::chrono::steady_clock::now() < end && p.Running()) {
      std::this_thread::sleep_for(10ms);
    }
    // Standard output is read once more after the loop, which picks up what a process wrote just
    // before it ended.
    return lines(p.Stdout());
  }

  // Runs failing jobs on channel until the waiting kelvo logs a message received on it, which
  // proves that its gate's subscription is in place.
  bool awaitGate(Process& waiter, const std::string& channel) {
    // With channel jobs.a this looks for subject:"jobs.a" in the waiter's standard error, so the
    // waiter has to be a kelvo that logs the messages it receives.
    const std::string seen = "subject:\"" + channel + "\"";
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end && waiter.Running()) {
      // The command must fail, since a success would release the waiter before the test does. Each
      // round leaves a start and an error on the channel, and the number of rounds depends on
      // timing, so callers can't rely on later sequence numbers.
      RunProgram(kelvo({"-S", channel, "--", "false"}));
      // The short wait sets the pace of the rounds: if nothing was logged within 100 ms, the
      // message may have come before the subscription, and another job is run.
      if (waiter.WaitForStderr(seen, 100ms)) return true;
    }
    return false;
  }

  // This is the wording succeed uses both in its question and in its report, so a change to the
  // program's text has to be made here too.
  std::string where() const {
    if (streaming())
      return "NATS Streaming cluster " + servers.streaming->ClusterID() + " at " + url();
    return "JetStream at " + url();
  }

  // The servers outlive the processes a test starts, as those are locals of the test's body and
  // the fixture is destroyed after it.
  TransportServers servers;
};

TEST_P(KelvoEvents, TailShowsEachEventAsItComesAndItsBytesWithJson) {
  auto readable = tail({"jobs.a", "jobs.b"});
  // This one watches jobs.a alone, so the events of jobs.b must not add to its output.
  auto json = tail({"--json", "jobs.a"});
  const std::string a = job("jobs.a", {"/bin/echo", "hi there"});
  // Both events of jobs.a have to be shown before the job on jobs.b starts. That fixes the order
  // of the four lines, which otherwise come from two separate subjects.
  ASSERT_EQ(awaitLines(*readable, 2).size(), 2u) << readable->Stderr();
  job("jobs.b", {"sh", "-c", "exit 3"});
  // Numbers count per subject, so jobs.b starts at #1 again. The start shows the command as it was
  // resolved, a full path for the plain sh, and quotes an argument that has a space in it.
  EXPECT_THAT(
      awaitLines(*readable, 4),
      ElementsAre(MatchesRegex(startedLine("jobs.a", 1, a, R"(/bin/echo "hi there")")),
                  MatchesRegex(terminatedLine("jobs.a", 2, a)),
                  MatchesRegex(kTime + R"( jobs\.b #1 started PID [0-9]+: /[^ ]+/sh -c "exit 3")" +
                               kRunNote),
                  MatchesRegex(failedLine("jobs.b", 2))));
  ASSERT_EQ(awaitLines(*json, 2).size(), 2u);
  // The JSON form is compared byte for byte: one event a line, with no time, subject or sequence
  // number added.
  EXPECT_EQ(json->Stdout(),
            R"({"Command":["/bin/echo","hi there"],"PID":)" + a + "}\n" + R"({"PID":)" + a +
                R"(,"Success":true,"ExitCode":0,"Comment":"exit status 0"})" + "\n");
  // Watching ends on an interrupt or a termination, with status 0.
  for (auto& [p, sig] : {std::pair{readable.get(), SIGINT}, std::pair{json.get(), SIGTERM}}) {
    ASSERT_TRUE(p->Signal(sig));
    auto status = p->Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->String(), "exit status 0") << sig;
  }
  // The whole of standard error is compared, so neither the events nor the interrupt may add a
  // line to it.
  EXPECT_EQ(
      readable->Stderr(),
      "kelvo-events: watching jobs.a, jobs.b (new events); SIGHUP, SIGINT or SIGTERM ends it\n");
}

TEST_P(KelvoEvents, TailWithAllShowsTheStoredEventsOldestFirstThenTheNewOnes) {
  const std::string first = job("jobs.a", {"/bin/echo", "one"});
  const std::string second = job("jobs.a", {"/bin/echo", "two"});
  auto all = tail({"--all", "jobs.a"});
  // The four stored events are awaited before the third job runs, so its events come after the
  // tail has shown the old ones.
  ASSERT_EQ(awaitLines(*all, 4).size(), 4u);
  const std::string third = job("jobs.a", {"/bin/echo", "three"});
  // The numbers run from 1 to 6 without a gap or a repeat, which shows that nothing is lost or
  // shown twice where stored events give way to new ones.
  EXPECT_THAT(awaitLines(*all, 6),
              ElementsAre(MatchesRegex(startedLine("jobs.a", 1, first, "/bin/echo one")),
                          MatchesRegex(terminatedLine("jobs.a", 2, first)),
                          MatchesRegex(startedLine("jobs.a", 3, second, "/bin/echo two")),
                          MatchesRegex(terminatedLine("jobs.a", 4, second)),
                          MatchesRegex(startedLine("jobs.a", 5, third, "/bin/echo three")),
                          MatchesRegex(terminatedLine("jobs.a", 6, third))));
  // SIGHUP is the third of the signals named in the tail's notice; SIGINT and SIGTERM are sent in
  // the test before.
  ASSERT_TRUE(all->Signal(SIGHUP));
  auto status = all->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0");
}

TEST_P(KelvoEvents, StatusShowsTheLastEventOfEachSubjectOrThatThereIsNoneYet) {
  const std::string a = job("jobs.a", {"true"});
  job("jobs.c", {"false"});
  // A channel someone watched (on JetStream, its stream exists) but where nothing was published.
  auto watched = tail({"jobs.w"});
  EXPECT_EQ(watched->Stop().String(), "exit status 0");

  // The subjects are given out of alphabetical order, with the empty ones in between, because the
  // output has to keep the order of the arguments.
  auto r = RunProgram(events({"status", "jobs.a", "jobs.w", "jobs.c", "jobs.none"}));
  EXPECT_EQ(r.status.String(), "exit status 0") << r.err;
  // A subject without events is a normal answer, not an error: it leaves the status at 0 and
  // standard error empty.
  EXPECT_EQ(r.err, "");
  const std::string ago = R"( \([0-9]+s ago\) )";
  // Both jobs show #2, their end, since #1 was their start. The patterns have no kRunNote, so a
  // status line must end without the run's note on JetStream too.
  EXPECT_THAT(
      lines(r.out),
      ElementsAre(MatchesRegex("jobs\\.a: " + kTime + ago + "#2 terminated PID " + a +
                               literal(": success, exit code 0 (\"exit status 0\")")),
                  "jobs.w: no event yet",
                  MatchesRegex("jobs\\.c: " + kTime + ago +
                               literal("#2 error: the job failed (an exit status other than 0, "
                                       "or a signal)")),
                  "jobs.none: no event yet"));
}

TEST_P(KelvoEvents, SucceedReleasesAWaitingJobAndSaysWhatItPublishedWhere) {
  auto watching = tail({"jobs.a"});
  auto b = StartProgram(kelvo({"-w", "jobs.a", "-S", "jobs.b", "--", "/bin/echo", "B runs"}));
  // The success is published only once the gate is known to listen, so that B's release can be put
  // down to it and doesn't depend on how fast B started.
  ASSERT_TRUE(awaitGate(*b, "jobs.a")) << b->Stderr();
  auto r = RunProgram(events({"succeed", "--yes", "jobs.a"}));
  EXPECT_EQ(r.status.String(), "exit status 0") << r.err;
  // The report is compared whole: the exact bytes, the subject and the server they went to.
  EXPECT_EQ(r.out, "published " + std::string(kRelease) + " on jobs.a (" + where() + ")\n");
  auto status = b->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0");
  EXPECT_EQ(b->Stdout(), "B runs\n");
  EXPECT_THAT(b->Stderr(), HasSubstr("jobs.a succeeded"));
  // The tail saw it too, and took nothing from the gate.
  ASSERT_TRUE(watching->WaitForStdout("released by hand"));
  // Only the last line is checked, and its number is left open, because the tail has also shown
  // the failing jobs that awaitGate ran on jobs.a.
  EXPECT_THAT(
      lines(watching->Stdout()).back(),
      MatchesRegex(kTime + R"( jobs\.a #[0-9]+ )" +
                   literal(R"(terminated PID 0: success, exit code 0 ("released by hand"))") +
                   kRunNote));
}

TEST_P(KelvoEvents, SucceedPublishesOnlyOnAYesAtTheTerminalOrWithYes) {
  // With terminal set, answer is typed at the question; without it, answer is not used. The field
  // published decides the expected status, output and error text.
  struct Case {
    std::string name;
    bool terminal;
    std::string answer;
    bool published;
  } cases[] = {
      {"y", true, "y\n", true},     {"yes", true, "YES\n", true},      {"n", true, "n\n", false},
      {"enter", true, "\n", false}, {"no terminal", false, "", false},
  };
  std::vector<std::string> subjects;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a subject of its own, jobs.0 to jobs.4 in the table's order, so the status at
    // the end can tell what each one left behind.
    const std::string subject = "jobs." + std::to_string(subjects.size());
    subjects.push_back(subject);
    ProcessOptions o = events({"succeed", subject});
    o.terminal = c.terminal;
    auto p = StartProgram(o);
    ASSERT_TRUE(p);
    if (c.terminal) {
      // The answer is typed only after the prompt has appeared. The case without a terminal skips
      // this, as the program then ends without asking.
      ASSERT_TRUE(p->WaitForTerminal("[y/N] ")) << p->Terminal();
      EXPECT_THAT(p->Terminal(), HasSubstr("Publish a success on " + subject + " (" + where() +
                                           ")? Every job waiting for one there will start."));
      ASSERT_TRUE(p->Type(c.answer));
    }
    auto status = p->Wait();
    ASSERT_TRUE(status);
    // Declining counts as status 1, so a script can tell it from a publication. A bare Enter is a
    // no, as the capital N in the prompt says.
    EXPECT_EQ(status->String(), c.published ? "exit status 0" : "exit status 1") << p->Stderr();
    if (c.published) {
      EXPECT_THAT(p->Stdout(), HasSubstr("published " + std::string(kRelease)));
    } else {
      EXPECT_EQ(p->Stdout(), "");
      EXPECT_EQ(p->Stderr(), c.terminal ? "kelvo-events: nothing published\n"
                                        : "kelvo-events: nothing published: without a terminal "
                                          "to confirm on, give --yes\n");
    }
  }
  // The list of subjects becomes the argument list: status jobs.0 jobs.1 and so on to jobs.4.
  subjects.insert(subjects.begin(), "status");
  auto r = RunProgram(events(subjects));
  const std::string released =
      literal(R"(terminated PID 0: success, exit code 0 ("released by hand"))");
  // This asks the server and not the program's own report. A last event with #1 means exactly one
  // was published, and "no event yet" means that a refusal sent nothing.
  EXPECT_THAT(lines(r.out),
              ElementsAre(MatchesRegex(R"(jobs\.0: .* #1 )" + released),
                          MatchesRegex(R"(jobs\.1: .* #1 )" + released), "jobs.2: no event yet",
                          "jobs.3: no event yet", "jobs.4: no event yet"));
}

TEST_P(KelvoEvents, WatchingTakesNothingADurableGateWaitsFor) {
  // B's durable is made, and takes the first success.
  const std::vector<std::string> b = {"-n", "job-b", "-w", "jobs.a", "--", "/bin/echo", "B runs"};
  auto first = StartProgram(kelvo(b));
  // The failing jobs show that B's subscription exists without releasing it, so the success that
  // follows is the one the first run takes.
  ASSERT_TRUE(awaitGate(*first, "jobs.a")) << first->Stderr();
  ASSERT_EQ(RunProgram(events({"succeed", "--yes", "jobs.a"})).status.String(), "exit status 0");
  // The first run must be over before the next success, or that success would not fall in a time
  // when no B runs.
  ASSERT_TRUE(first->Wait());
  ASSERT_EQ(first->Stdout(), "B runs\n");

  // A success while no B runs, seen by a tail that was watching, a tail of all and status.
  auto live = tail({"jobs.a"});
  const std::string a = job("jobs.a", {"true"});
  ASSERT_EQ(awaitLines(*live, 2).size(), 2u);
  auto all = tail({"--all", "--json", "jobs.a"});
  // The replay holds the earlier events of jobs.a too, among them the release with PID 0, so the
  // wait is for the success with this job's own PID. The job's start carries that PID but no
  // Success.
  ASSERT_TRUE(all->WaitForStdout(R"({"PID":)" + a + R"(,"Success":true)"));
  auto status = RunProgram(events({"status", "jobs.a"}));
  EXPECT_THAT(status.out, HasSubstr("terminated PID " + a + ": success"));
  // All three watchers are done before B runs again, so anything they had taken or acknowledged in
  // its place would be missing by then.
  EXPECT_EQ(live->Stop().String(), "exit status 0");
  EXPECT_EQ(all->Stop().String(), "exit status 0");

  // The next B still gets it.
  auto second = RunProgram(kelvo(b));
  // Nothing is published between the watchers and this run. The release by hand went to the first
  // run, so the success of job a is what lets this one start, under the same name job-b.
  EXPECT_EQ(second.status.String(), "exit status 0") << second.err;
  EXPECT_EQ(second.out, "B runs\n");
}

// Each TEST_P of KelvoEvents runs once per value, and the value ends the test's name, as in /stan.
// GoogleTest allows only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Transports, KelvoEvents, ::testing::Values("stan", "jetstream"),
                         [](const auto& info) { return info.param; });

// The command line, and failures before anything is watched or published: kelvo's own texts.
struct Refusal {
  // It becomes part of the test's name, so it has to be unique in the table and made of letters,
  // digits or underscores.
  std::string name;
  // These are the words after the program's path; "{no server}" in a word is replaced when the
  // test runs.
  std::vector<std::string> args;
  std::vector<std::string> env;
  // Besides being compared, this picks how err is checked: "exit status 2" stands for a mistake in
  // the command line.
  std::string status;
  // For exit status 2 this is the first line of standard error; otherwise it is the whole of it
  // without the closing newline.
  std::string err;
};

// This fixture starts no servers: a case ends before a connection is made or on a failed one.
class KelvoEventsRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(KelvoEventsRefusal, ComesWithItsTextAndStatus) {
  const Refusal& c = GetParam();
  // The port comes from FreePort at run time, so the table can't hold the address and uses a
  // placeholder instead.
  const std::string noServer = "nats://127.0.0.1:" + std::to_string(FreePort());
  // The placeholder may be just a part of the word, as in "-s={no server}" or "NATS_URL={no
  // server}". Its first occurrence is replaced, and a word without it comes back unchanged. The
  // word is taken by value, so the shared test parameter isn't altered.
  auto filled = [&](std::string word) {
    const std::string placeholder = "{no server}";
    if (auto at = word.find(placeholder); at != std::string::npos)
      word.replace(at, placeholder.size(), noServer);
    return word;
  };
  std::vector<std::string> args = {KelvoEventsPath()}, env;
  for (const auto& a : c.args) args.push_back(filled(a));
  for (const auto& e : c.env) env.push_back(filled(e));
  auto r = RunProcess(Program(args, env));
  ASSERT_OK(r);
  EXPECT_EQ(r->status.String(), c.status);
  EXPECT_EQ(r->out, "");
  if (c.status == "exit status 2") {
    EXPECT_EQ(lines(r->err).front(), c.err);
    EXPECT_THAT(r->err, HasSubstr("See kelvo-events --help.\n"));
  } else {
    // An exact match, so a failure at run time prints its one message and no pointer to --help.
    EXPECT_EQ(r->err, c.err + "\n");
  }
}

const std::string kNoServers = "nats: no servers available for connection";
// It starts with a space because the name of the command is put in front of it. It is a
// std::string so that a plain literal can be added on either side.
const std::string kNeedsJetStream =
    " needs JetStream (KELVO_TRANSPORT=jetstream): it reads the gates' consumers and the waiting "
    "runs' records, which NATS Streaming does not keep";

// Where a case names "{no server}" but expects another text than kNoServers, it also proves the
// order: the check comes before connecting, or the connection's error would show instead. Cases
// that leave KELVO_TRANSPORT out get NATS Streaming, as their texts on wildcards show. Options are
// tried before the command, after it and in the form -s=value.
INSTANTIATE_TEST_SUITE_P(
    Cases, KelvoEventsRefusal,
    ::testing::Values(
        Refusal{"TailWithoutAServer",
                {"-s", "{no server}", "tail", "a"},
                {},
                "exit status 1",
                kNoServers},
        Refusal{"StatusWithoutAServer",
                {"status", "a", "b"},
                {"NATS_URL={no server}", "KELVO_TRANSPORT=jetstream"},
                "exit status 1",
                kNoServers},
        Refusal{"SucceedWithoutAServer",
                {"succeed", "-y", "a", "-s={no server}"},
                {},
                "exit status 1",
                kNoServers},
        // A subject as kelvo takes it, checked before connecting (there is no server here).
        Refusal{"SucceedOnAWildcard",
                {"succeed", "--yes", "jobs.>", "-s", "{no server}"},
                {"KELVO_TRANSPORT=jetstream"},
                "exit status 1",
                R"(invalid subject "jobs.>": has the wildcard token ">")"},
        // NATS Streaming has no wildcard channels; JetStream takes a wildcard in tail and status.
        Refusal{"TailOnAWildcardOverStreaming",
                {"-s", "{no server}", "tail", "jobs.a", "jobs.*"},
                {},
                "exit status 1",
                R"(the wildcard subject "jobs.*" needs JetStream (KELVO_TRANSPORT=jetstream): )"
                "NATS Streaming channels are literal names"},
        Refusal{"TailOnAMalformedWildcard",
                {"-s", "{no server}", "tail", "jobs.>.a"},
                {"KELVO_TRANSPORT=jetstream"},
                "exit status 1",
                R"(invalid subject "jobs.>.a": ">" is not its last token)"},
        Refusal{"StatusOnNoStreamingChannel",
                {"-s", "{no server}", "status", "x>"},
                {},
                "exit status 1",
                R"(invalid subject "x>": has the wildcard character ">", which NATS Streaming )"
                "refuses in a channel name"},
        Refusal{"BadInboxPrefix",
                {"-s", "{no server}", "status", "a"},
                {"KELVO_TRANSPORT=jetstream", "KELVO_INBOX_PREFIX=_INBOX.>"},
                "exit status 1",
                R"(invalid KELVO_INBOX_PREFIX "_INBOX.>": has the wildcard token ">")"},
        Refusal{"UnknownTransport",
                {"status", "a"},
                {"KELVO_TRANSPORT=bogus"},
                "exit status 1",
                R"(unknown transport "bogus" (want stan or jetstream))"},
        Refusal{"NoCommand",
                {},
                {},
                "exit status 2",
                "kelvo-events: no command given (want tail, status, succeed, check, waiting, graph, "
                "prune or serve)"},
        Refusal{
            "UnknownCommand",
            {"watch", "a"},
            {},
            "exit status 2",
            R"(kelvo-events: unknown command "watch" (want tail, status, succeed, check, waiting, graph, prune or serve))"},
        Refusal{
            "NoSubject", {"tail", "--all"}, {}, "exit status 2", "kelvo-events: no subject given"},
        Refusal{"TwoSubjectsToSucceed",
                {"succeed", "a", "b"},
                {},
                "exit status 2",
                "kelvo-events: succeed takes one subject"},
        Refusal{"AnOptionOfAnotherCommand",
                {"succeed", "--json", "a"},
                {},
                "exit status 2",
                "kelvo-events: --json is an option of tail and status"},
        // The chain's records are JetStream's; NATS Streaming keeps none of them.
        Refusal{"WaitingOverStreaming",
                {"-s", "{no server}", "waiting", "jobs.a"},
                {},
                "exit status 1",
                "kelvo-events waiting" + kNeedsJetStream},
        Refusal{"GraphOverStreaming",
                {"-s", "{no server}", "graph", "--mermaid"},
                {"KELVO_TRANSPORT=stan"},
                "exit status 1",
                "kelvo-events graph" + kNeedsJetStream},
        Refusal{"PruneOverStreaming",
                {"-s", "{no server}", "prune", "--yes"},
                {},
                "exit status 1",
                "kelvo-events prune" + kNeedsJetStream},
        Refusal{"TheWholeChainOverStreaming",
                {"-s", "{no server}", "status", "--prometheus"},
                {},
                "exit status 1",
                "kelvo-events status --prometheus" + kNeedsJetStream + "; name the subjects"},
        Refusal{"StatusOnAWildcardOverStreaming",
                {"-s", "{no server}", "status", "--json", "jobs.>"},
                {},
                "exit status 1",
                R"(the wildcard subject "jobs.>" needs JetStream (KELVO_TRANSPORT=jetstream): )"
                "NATS Streaming channels are literal names"},
        Refusal{"PruneOfSubjects",
                {"prune", "jobs.a"},
                {},
                "exit status 2",
                "kelvo-events: prune takes no subject (it looks at all that kelvo made)"},
        Refusal{"TwoFormats",
                {"status", "--json", "--prometheus"},
                {},
                "exit status 2",
                "kelvo-events: status takes one of --json and --prometheus"},
        Refusal{"AMalformedIdle",
                {"prune", "--idle", "7 days"},
                {},
                "exit status 2",
                R"(kelvo-events: invalid duration "7 days" for --idle (want a count and a unit, )"
                "d, h, m or s, such as 90s, 1h30m or 7d)"},
        Refusal{"UnknownOption",
                {"tail", "--follow", "a"},
                {},
                "exit status 2",
                "kelvo-events: unknown option --follow"},
        Refusal{"AValueMissing",
                {"tail", "a", "-c"},
                {},
                "exit status 2",
                "kelvo-events: option -c needs a value"}),
    [](const auto& info) { return info.param.name; });

// kelvo has no option for its version, so the other two programs show kelvo's beside their own.
TEST(KelvoEventsProgram, AnswersHelpAndVersion) {
  // KELVO_VERSION is a macro for a string literal, joined to its neighbours at compile time, so
  // the programs have to be built with the same version as this test.
  const std::string package =
      "kelvo " KELVO_VERSION " (one version for kelvo, kelvo-events and kelvo-dev-server)\n";
  for (const std::string& program : {KelvoEventsPath(), DevServerPath()}) {
    SCOPED_TRACE(program);
    auto version = RunProcess(Program({program, "--version"}));
    ASSERT_OK(version);
    EXPECT_EQ(version->status.String(), "exit status 0");
    // The first line starts with the program's own file name, taken from its path, and the line
    // for the package follows it.
    EXPECT_EQ(version->out, std::filesystem::path(program).filename().string() +
                                " " KELVO_VERSION "\n" + package);
    EXPECT_EQ(version->err, "");
  }
  // Help asked for after a command, and without the subject that status was given elsewhere, is
  // still answered with status 0 and the usage of the whole program.
  auto help = RunProcess(Program({KelvoEventsPath(), "status", "-h"}));
  ASSERT_OK(help);
  EXPECT_EQ(help->status.String(), "exit status 0");
  // Only the beginning is compared, so the rest of the help can change without touching this test.
  EXPECT_THAT(help->out, testing::StartsWith("Usage: kelvo-events [options] tail"));
}

}  // namespace
}  // namespace kelvo::test
