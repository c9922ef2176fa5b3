// Resolving the command word: lexical cleaning, the search path, the executable test.
#include "lib/supervise/command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "lib/supervise/lookpath.h"
#include "tests/support/assertions.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvo {
namespace {

using test::TempDir;
using test::WriteFile;

// CleanPath is judged on text alone; no file has to exist. A ".." removes the element before it,
// stays when a relative path has none left, and vanishes at the root. In
// "abc/def/../../../ghi/jkl/../../../mno" two ".." use up abc/def and the third stays; two more
// use up ghi/jkl and the last stays too, giving "../../mno".
TEST(CleanPath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"/", "/"},
      {"///", "/"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"./ls", "ls"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"tools/../bin/ls", "bin/ls"},
      {"/usr/local/bin//ls", "/usr/local/bin/ls"},
      {"..a/b", "..a/b"},
      {".a/./b.", ".a/b."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

// A working directory with executables, a plain file and a directory, as the lookups see them.
class Lookup : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Make();
    ASSERT_OK(dir);
    dir_ = std::move(*dir);
    d_ = dir_->Path();
    for (const char* sub : {"/bin", "/bin/sub", "/other", "/empty"})
      mkdir((d_ + sub).c_str(), 0755);
    WriteFile(d_ + "/bin/job", "#!/bin/sh\n", 0755);
    WriteFile(d_ + "/bin/plain", "", 0644);
    WriteFile(d_ + "/other/job", "#!/bin/sh\n", 0100);  // any execute bit will do
    WriteFile(d_ + "/ls", "#!/bin/sh\n", 0755);
    ASSERT_EQ(chdir(d_.c_str()), 0);
  }
  void TearDown() override { chdir("/"); }

  std::optional<TempDir> dir_;
  std::string d_;
};

struct LookupCase {
  std::optional<std::string> path;  // PATH, absent: unset
  std::string word;
  std::string want;  // the resolved path, or the failure's text
};

// A word with a slash skips PATH and keeps its spelling, so "./bin//job" stays as typed. A bare
// word is joined to each PATH element and cleaned: "other/../bin" with "job" gives "bin/job". An
// empty element means the working directory, but an empty PATH has no elements at all.
TEST_F(Lookup, Table) {
  const LookupCase cases[] = {
      {std::nullopt, "ls", R"(exec: "ls": executable file not found in $PATH)"},
      {"", "ls", R"(exec: "ls": executable file not found in $PATH)"},
      {d_ + "/empty::" + d_ + "/bin", "ls", "ls"},
      {":" + d_ + "/bin", "ls", "ls"},
      {d_ + "/bin:", "ls", "ls"},
      {d_ + "/bin:" + d_, "", R"(exec: "": executable file not found in $PATH)"},
      {d_ + "/bin/", "job", d_ + "/bin/job"},
      {d_ + "/other/../bin", "job", d_ + "/bin/job"},
      {"other/../bin", "job", "bin/job"},
      {d_ + "/bin/sub:" + d_ + "/missing:" + d_ + "/other", "job", d_ + "/other/job"},
      {d_ + "/bin", "plain", R"(exec: "plain": executable file not found in $PATH)"},
      {d_ + "/bin", "sub", R"(exec: "sub": executable file not found in $PATH)"},
      {d_ + "/bin", "a\tb", R"(exec: "a\tb": executable file not found in $PATH)"},
      {"/nowhere", "./bin//job", "./bin//job"},
      {"/nowhere", "bin/./job", "bin/./job"},
      {d_ + "/bin", "./job", R"(exec: "./job": stat ./job: no such file or directory)"},
      {d_ + "/bin", "./bin/sub", R"(exec: "./bin/sub": permission denied)"},
      {d_ + "/bin", "bin/plain", R"(exec: "bin/plain": permission denied)"},
      {d_ + "/bin", "bin/job/x", R"(exec: "bin/job/x": stat bin/job/x: not a directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.path ? "PATH=" + *c.path : "PATH unset") + " word=" + c.word);
    // PATH outlives a row, so each row sets or unsets it before its lookup.
    if (c.path) {
      setenv("PATH", c.path->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    auto cmd = NewCommand({c.word, "arg"});
    if (cmd) {
      EXPECT_EQ((*cmd)->Path, c.want);
      // The resolved path also replaces the first argument, while the words after it stay as
      // given.
      EXPECT_EQ((*cmd)->Args, (std::vector<std::string>{c.want, "arg"}));
    } else {
      EXPECT_EQ(cmd.error().String(), c.want);
      // A failed search and a failed stat or permission check share this kind; only their texts
      // differ.
      EXPECT_EQ(cmd.error().kind(), Failure::Kind::Lookup);
    }
  }
}

// With no word to look up, the failure is Plain, which keeps it apart from a failed search.
TEST_F(Lookup, NoWords) {
  auto cmd = NewCommand({});
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error().String(), "a command is required is required");
  EXPECT_EQ(cmd.error().kind(), Failure::Kind::Plain);
}

// String() joins without quoting, so {"job", "a b"} and {"job", "a", "b"} read the same although
// they hold two and three arguments.
TEST_F(Lookup, TextFormJoinsWithBlanks) {
  setenv("PATH", (d_ + "/bin").c_str(), 1);
  auto one = NewCommand({"job", "a b"});
  auto two = NewCommand({"job", "a", "b"});
  ASSERT_TRUE(one && two);
  EXPECT_EQ((*one)->Args.size(), 2u);
  EXPECT_EQ((*two)->Args.size(), 3u);
  EXPECT_EQ((*one)->String(), d_ + "/bin/job a b");
  EXPECT_EQ((*two)->String(), (*one)->String());
}

TEST(ChildProcess, NothingIsSentOnceDone) {
  // A child that waits until it is killed, killed and reaped also when the test fails.
  test::ProcessOptions sleep;
  sleep.args = {"/bin/sleep", "infinity"};
  auto sleeper = test::Process::Spawn(std::move(sleep));
  ASSERT_OK(sleeper);
  const pid_t pid = (*sleeper)->PID();
  ChildProcess child(pid);
  EXPECT_TRUE(child.Signal(0));
  child.MarkDone();
  auto sent = child.Signal(SIGKILL);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().String(), "os: process already finished");
  EXPECT_TRUE((*sleeper)->Running()) << "the child was signalled after all";
}

}  // namespace
}  // namespace kelvo
