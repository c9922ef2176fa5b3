// Failure kinds, their texts and members; quoting of command words; error and signal texts.
#include "lib/base/failure.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "lib/base/systext.h"

namespace kelvo {
namespace {

TEST(Quote, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"job", R"("job")"},
      {"with space", R"("with space")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"x\xe4\xb8", R"("x\xe4\xb8")"},                // cut short
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\x80", R"("\x80")"},
      {"é日本😀", "\"é日本😀\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is printable
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u0378", R"("\u0378")"},  // unassigned
      {"\u200b\u200f", R"("\u200b\u200f")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u3000", R"("\u3000")"},
      {"\ue000", R"("\ue000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U000f0000", R"("\U000f0000")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U0001f1e6", "\"\U0001f1e6\""},
  };
  // The message shows the quoted form, because the word itself may hold control bytes or invalid
  // UTF-8.
  for (const auto& [word, quoted] : cases) EXPECT_EQ(Quote(word), quoted) << quoted;
}

// The pairs are fixed Linux numbers and texts, so they hold independently of glibc; the loop after
// them compares the whole range with glibc. 41, 58 and 133 are numbers without a description and
// fall back to the number.
TEST(SystemTexts, ErrnoText) {
  const std::pair<int, std::string> cases[] = {
      {1, "operation not permitted"},
      {2, "no such file or directory"},
      {3, "no such process"},
      {4, "interrupted system call"},
      {7, "argument list too long"},
      {8, "exec format error"},
      {10, "no child processes"},
      {11, "resource temporarily unavailable"},
      {12, "cannot allocate memory"},
      {13, "permission denied"},
      {20, "not a directory"},
      {21, "is a directory"},
      {22, "invalid argument"},
      {26, "text file busy"},
      {36, "file name too long"},
      {38, "function not implemented"},
      {40, "too many levels of symbolic links"},
      {41, "errno 41"},
      {58, "errno 58"},
      {73, "RFS specific error"},
      {121, "remote I/O error"},
      {132, "operation not possible due to RF-kill"},
      {133, "errno 133"},
      {0, "errno 0"},
      {1000, "errno 1000"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(ErrnoText(err), text) << err;
  // The table's claim, number by number: glibc's description with its first letter in lower
  // case unless the first word is an acronym, for 1 to 132; "errno N" outside and where glibc
  // has none.
  for (int err = -1; err <= 200; ++err) {
    // The range is tested before glibc is asked, because glibc also describes 0 (as "Success"),
    // where "errno 0" is wanted. Inside the range a null result marks a gap such as 41.
    const char* description = err >= 1 && err <= 132 ? strerrordesc_np(err) : nullptr;
    std::string want = description ? description : "errno " + std::to_string(err);
    // A text without a space gives npos here, and substr then returns the whole text as the first
    // word.
    const auto firstWord = want.substr(0, want.find(' '));
    // "RFS specific error" keeps its capitals because its first word is RFS, while "Remote I/O
    // error" becomes "remote I/O error". The size test keeps a single capital letter from counting
    // as an acronym.
    const bool acronym = firstWord.size() > 1 && std::ranges::all_of(firstWord, [](char c) {
                           return std::isupper(static_cast<unsigned char>(c));
                         });
    // Only glibc's texts need lowering; the fallback already starts in lower case.
    if (description && !acronym)
      want[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(want[0])));
    EXPECT_EQ(ErrnoText(err), want) << err;
  }
}

// Numbers without a name, such as 0, 32 and the real-time signals from 34 to 64, are expected as
// "signal N".
TEST(SystemTexts, SignalName) {
  const std::pair<int, std::string> cases[] = {
      {0, "signal 0"},
      {1, "hangup"},
      {2, "interrupt"},
      {5, "trace/breakpoint trap"},
      {9, "killed"},
      {15, "terminated"},
      {16, "stack fault"},
      {17, "child exited"},
      {19, "stopped (signal)"},
      {20, "stopped"},
      {22, "stopped (tty output)"},
      {24, "CPU time limit exceeded"},
      {28, "window changed"},
      {31, "bad system call"},
      {32, "signal 32"},
      {34, "signal 34"},
      {64, "signal 64"},
      {65, "signal 65"},
  };
  for (const auto& [sig, name] : cases) EXPECT_EQ(SignalName(sig), name) << sig;
}

// W_EXITCODE builds the status word that wait would report: the exit code sits in the second byte
// and the signal in the low bits, so W_EXITCODE(3, 0) is 0x300. WCOREFLAG adds the core dump bit
// to a signal status. A process ended by a signal has no exit code, and ExitCode gives -1 for it.
// Signal 40 has no name of its own, hence the doubled "signal: signal 40".
TEST(ExitState, Texts) {
  struct Case {
    int status;
    std::string text;
    bool exited;
    int code;
  };
  const Case cases[] = {
      {W_EXITCODE(0, 0), "exit status 0", true, 0},
      {W_EXITCODE(1, 0), "exit status 1", true, 1},
      {W_EXITCODE(3, 0), "exit status 3", true, 3},
      {W_EXITCODE(255, 0), "exit status 255", true, 255},
      {W_EXITCODE(0, SIGTERM), "signal: terminated", false, -1},
      {W_EXITCODE(0, 40), "signal: signal 40", false, -1},
      {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, "signal: segmentation fault (core dumped)", false, -1},
      {W_EXITCODE(0, SIGABRT) | WCOREFLAG, "signal: aborted (core dumped)", false, -1},
  };
  for (const auto& c : cases) {
    // The PID is arbitrary, as none of the expected results contains it.
    const ExitState s{.PID = 42, .Status = static_cast<std::uint32_t>(c.status)};
    EXPECT_EQ(s.String(), c.text);
    EXPECT_EQ(s.Exited(), c.exited) << c.text;
    EXPECT_EQ(s.ExitCode(), c.code) << c.text;
    // A signalled case has code -1, so this also checks that death by a signal is not a success.
    EXPECT_EQ(s.Success(), c.code == 0) << c.text;
  }
}

// Joins the member names with commas in the order Members returns them, so one string comparison
// checks both the names and their order. A failure without members gives an empty string.
std::string memberNames(const Failure& f) {
  std::string names;
  for (const auto& m : f.Members()) names += (names.empty() ? "" : ",") + m.name;
  return names;
}

// Covers each factory used here with its kind, its text and its member names. A lookup failure
// holds another failure as its cause, and its text ends with the cause's text; the name is quoted
// there, so a tab appears as \t, while a path failure prints its path unquoted.
TEST(Failure, TextsAndMembers) {
  struct Case {
    Failure failure;
    Failure::Kind kind;
    std::string text, members;
  };
  const Case cases[] = {
      {Failure::Plain("exec: not started"), Failure::Kind::Plain, "exec: not started", ""},
      {Failure::Lookup("job", Failure::Plain("executable file not found in $PATH")),
       Failure::Kind::Lookup, R"(exec: "job": executable file not found in $PATH)", "Name,Err"},
      {Failure::Lookup("./job", Failure::Path("stat", "./job", ENOENT)), Failure::Kind::Lookup,
       R"(exec: "./job": stat ./job: no such file or directory)", "Name,Err"},
      {Failure::Lookup("a\tb", Failure::Plain("permission denied")), Failure::Kind::Lookup,
       R"(exec: "a\tb": permission denied)", "Name,Err"},
      {Failure::Path("fork/exec", "/opt/jobs/run", ENOEXEC), Failure::Kind::Path,
       "fork/exec /opt/jobs/run: exec format error", "Op,Path,Err"},
      {Failure::Syscall("waitid", ECHILD), Failure::Kind::Syscall, "waitid: no child processes",
       "Syscall,Err"},
      {Failure::Exit(ExitState{.PID = 7, .Status = W_EXITCODE(2, 0)}), Failure::Kind::Exit,
       "exit status 2", "Stderr"},
      {Failure::Errno(EPERM), Failure::Kind::Errno, "operation not permitted", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.failure.kind(), c.kind) << c.text;
    EXPECT_EQ(c.failure.String(), c.text);
    EXPECT_EQ(memberNames(c.failure), c.members) << c.text;
  }
}

// Checks the values behind the names, whose order the table above fixes. std::get throws if a
// member holds another type, so each call checks the type as well.
TEST(Failure, MemberValues) {
  const Failure lookup = Failure::Lookup("./job", Failure::Path("stat", "./job", ENOENT));
  const auto members = lookup.Members();
  // The members are indexed below, so a wrong count has to end the test here.
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(std::get<std::string>(members[0].value), "./job");
  // This refers into members, which must stay alive while cause is used.
  const Failure& cause = std::get<Failure>(members[1].value);
  EXPECT_EQ(cause.kind(), Failure::Kind::Path);
  const auto path = cause.Members();
  EXPECT_EQ(std::get<std::string>(path[0].value), "stat");
  EXPECT_EQ(std::get<std::string>(path[1].value), "./job");
  EXPECT_EQ(std::get<ErrnoValue>(path[2].value).value, ENOENT);

  const Failure exit = Failure::Exit(ExitState{.PID = 7, .Status = W_EXITCODE(0, SIGINT)});
  // A null pointer must end the test, since the next line dereferences it.
  ASSERT_NE(exit.exitState(), nullptr);
  EXPECT_EQ(exit.exitState()->PID, 7);
  // The one member of an exit failure, Stderr, holds the null byte value when no output was given.
  EXPECT_TRUE(std::holds_alternative<NullBytes>(exit.Members()[0].value));
  EXPECT_EQ(exit.errnoValue(), std::nullopt);

  // The two accessors exclude each other in these cases: an errno failure has a number and no exit
  // state, an exit failure the reverse.
  EXPECT_EQ(Failure::Errno(EPERM).errnoValue(), EPERM);
  EXPECT_EQ(Failure::Errno(EPERM).exitState(), nullptr);
}

}  // namespace
}  // namespace kelvo
