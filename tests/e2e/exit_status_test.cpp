// The kelvo binary's exit status after the launch, against a real nats-server and
// kelvo-dev-server: 0 by default, the job's own with KELVO_EXIT=job, and a value it does not
// know refused before anything is connected, run or published.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "tests/support/kelvo_runner.h"
#include "tests/support/kelvo_test.h"
#include "tests/support/process_fixture.h"

namespace kelvo::test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs kelvo to its end with a chosen KELVO_EXIT and checks what it leaves behind: its exit
// status, its stderr and the events on its subject. The tests are tables of cases that go through
// runWith, which builds the command line for the fixture's server and sets or removes the
// variable. Only after the run has ended do they read the subject's events with history, so the
// list is complete when it is compared.
class ExitStatusTest : public KelvoTest {
 protected:
  // kelvo run to its end with KELVO_EXIT set to value, or removed from the environment.
  RunResult runWith(const std::optional<std::string>& value, std::vector<std::string> rest) {
    ProcessOptions options = Program(KelvoArgs(*server, std::move(rest)));
    if (value) {
      // An empty string still counts as a value here and gives the entry "KELVO_EXIT=", which is a
      // different case from nullopt.
      options.env = {"KELVO_EXIT=" + *value};
    } else {
      // Without the removal, a KELVO_EXIT exported in the shell that runs the tests could reach
      // the cases meant to have none.
      options.unset = {"KELVO_EXIT"};
    }
    return RunProgram(std::move(options));
  }
};

// With job, an end by a signal becomes 128 plus its number, so KILL (9) gives 137 and TERM (15)
// gives 143, while a refused launch gives 126. Unset or empty gives 0 for the same ends, and the
// events stay the same in either mode.
TEST_F(ExitStatusTest, AfterTheEndEventTheStatusIsZeroOrOnRequestTheJobsOwn) {
  const std::string notExecutable = dir->File("garbage");
  std::ofstream(notExecutable) << "\x01\x02 not a program\n";
  // The execute bit lets the launch get as far as the file's content, which the kernel rejects
  // with ENOEXEC, the 8 in the refused event. Without the bit the error would be a permission
  // error instead.
  chmod(notExecutable.c_str(), 0755);
  // Both real events hold the job's PID, which is known only after the run, so the table carries
  // these markers and the loop below replaces them.
  const std::string started = "STARTED";  // stands for the run's started event
  const std::string success = "SUCCESS";  // and for its terminated event
  const std::string failed = R"({"Error":{"Stderr":null}})";
  const std::string refused =
      R"({"Error":{"Op":"fork/exec","Path":")" + notExecutable + R"(","Err":8}})";
  struct Case {
    std::string name;
    std::optional<std::string> exitMode;  // KELVO_EXIT; nullopt: not set
    std::vector<std::string> command;
    std::string status;
    std::vector<std::string> events;
  } cases[] = {
      {"exit 0", "job", {"/bin/sh", "-c", "exit 0"}, "exit status 0", {started, success}},
      {"exit 3", "job", {"/bin/sh", "-c", "exit 3"}, "exit status 3", {started, failed}},
      {"exit 255", "job", {"/bin/sh", "-c", "exit 255"}, "exit status 255", {started, failed}},
      {"killed", "job", {"/bin/sh", "-c", "kill -KILL $$"}, "exit status 137", {started, failed}},
      {"terminated",
       "job",
       {"/bin/sh", "-c", "kill -TERM $$"},
       "exit status 143",
       {started, failed}},
      {"launch refused", "job", {notExecutable}, "exit status 126", {refused, R"({"Error":{}})"}},
      {"not set", std::nullopt, {"/bin/sh", "-c", "exit 3"}, "exit status 0", {started, failed}},
      {"empty", "", {"/bin/sh", "-c", "exit 3"}, "exit status 0", {started, failed}},
      {"not set, killed",
       std::nullopt,
       {"/bin/sh", "-c", "kill -KILL $$"},
       "exit status 0",
       {started, failed}},
      {"not set, launch refused",
       std::nullopt,
       {notExecutable},
       "exit status 0",
       {refused, R"({"Error":{}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index in the table gives each case its own subject, such as exit.3 for "killed", so
    // histories do not mix. It works only while c is a reference into cases.
    const std::string subject = "exit." + std::to_string(&c - cases);
    std::vector<std::string> args = {"-S", subject, "--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    auto r = runWith(c.exitMode, args);
    EXPECT_EQ(r.status.String(), c.status) << r.err;
    // The end event is out before kelvo exits.
    const std::string pid = StartedPID(r.err);
    std::vector<std::string> expected;
    for (const auto& e : c.events) {
      if (e == started) {
        std::string command;
        // Joins the words as JSON strings, so the first case becomes "/bin/sh","-c","exit 0".
        // Nothing is escaped, so a word with a quote or a backslash would need more than this.
        for (const auto& word : c.command)
          command += (command.empty() ? "\"" : ",\"") + word + "\"";
        expected.push_back(R"({"Command":[)" + command + R"(],"PID":)" + pid + "}");
      } else if (e == success) {
        expected.push_back(R"({"PID":)" + pid +
                           R"(,"Success":true,"ExitCode":0,"Comment":"exit status 0"})");
      } else {
        expected.push_back(e);
      }
    }
    // Order and number both count: an event too many fails as surely as a missing one.
    EXPECT_THAT(history(subject), ElementsAreArray(expected));
  }
}

// Even with KELVO_EXIT=job these end with 1, not the 126 of a refused launch, and they leave no
// event.
TEST_F(ExitStatusTest, FailuresBeforeTheLaunchStayOne) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {"not on the search path",
       {"-S", "before.0", "--", "no-such-program-kelvo"},
       R"(exec: "no-such-program-kelvo": executable file not found in $PATH)"},
      {"a wait channel refused",
       {"-S", "before.1", "-w", "bad.*", "--", "/bin/true"},
       R"(invalid wait channel "bad.*": has the wildcard token "*")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runWith("job", c.args);
    EXPECT_EQ(r.status.String(), "exit status 1");
    EXPECT_TRUE(r.err.ends_with(c.text + "\n")) << r.err;
    // The second argument is the subject, so each case has to begin with -S and its subject.
    EXPECT_THAT(history(c.args[1]), IsEmpty());
  }
}

// The values are near misses of job in case, length and trailing space, plus a number and a
// control character, so only an exact match can pass.
TEST_F(ExitStatusTest, AnUnknownValueIsRefusedBeforeAnythingIsConnectedRunOrPublished) {
  const std::string ran = dir->File("ran");
  for (const std::string value : {"x", "Job", "job ", "0", "jobs", "\x01"}) {
    SCOPED_TRACE(testing::PrintToString(value));
    // Remembers the log's length so that the check below looks only at what this run added.
    const size_t seen = server->DevServerLog().size();
    auto r = runWith(value, {"-S", "refused", "--", "/bin/sh", "-c", "touch " + ran});
    EXPECT_EQ(r.status.String(), "exit status 1");
    // The control character is expected in escaped form, the other values as they are between the
    // quotes, which keeps the trailing space of "job " visible.
    const std::string quoted = value == "\x01" ? R"("\x01")" : "\"" + value + "\"";
    EXPECT_EQ(r.err, "unknown KELVO_EXIT " + quoted + " (want job)\n");
    EXPECT_THAT(r.out, IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(ran));
    EXPECT_THAT(server->DevServerLog().substr(seen), Not(HasSubstr("kelvo-")));
  }
  EXPECT_THAT(history("refused"), IsEmpty());
}

}  // namespace
}  // namespace kelvo::test
