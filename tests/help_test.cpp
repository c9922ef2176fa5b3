// The kelvo binary answering a help request or a malformed command line: the exact bytes on its
// streams and its exit status, with its outputs files and with one of them a pseudo-terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/help_bytes.h"
#include "tests/support/process.h"

namespace {

using Words = std::vector<std::string>;

struct Result {
  std::string out, err;
  int status = -1;  // exit status, -1 when the process did not exit normally
};

// Which of kelvo's output streams is a terminal; the other is a file.
enum class Terminal { None, Output, Error };

// Runs kelvo with args and only PATH in its environment, and collects both of its outputs; a
// terminal is raw, so that the bytes arrive unchanged.
Result runOnStreams(const Words& args, Terminal terminal) {
  kelvo::test::ProcessOptions o;
  o.args = {KELVO_BINARY};
  o.env = {"PATH=/usr/bin:/bin"};
  o.inheritEnvironment = false;
  o.terminal = terminal != Terminal::None;
  o.terminalOutput = terminal == Terminal::Output;
  o.terminalError = terminal == Terminal::Error;
  o.rawTerminal = true;
  o.args.insert(o.args.end(), args.begin(), args.end());
  auto p = kelvo::test::Process::Spawn(std::move(o));
  if (!p) {
    ADD_FAILURE() << p.error();
    return {};
  }
  auto& kelvo = **p;
  if (terminal != Terminal::None) {
    EXPECT_TRUE(kelvo.ReadTerminalToEnd());
  }
  const auto status = kelvo.Wait();
  if (!status) {
    ADD_FAILURE() << "kelvo did not end";
    return {};
  }
  return {.out = terminal == Terminal::Output ? kelvo.Terminal() : kelvo.Stdout(),
          .err = terminal == Terminal::Error ? kelvo.Terminal() : kelvo.Stderr(),
          .status = status->Code()};
}

using kelvo::test::kColourHelp;
using kelvo::test::kPlainHelp;

struct Call {
  Words args;
  bool terminal;
  std::string out, err;
  int status;
};

void PrintTo(const Call& c, std::ostream* os) {
  for (const auto& a : c.args) *os << "'" << a << "' ";
  *os << (c.terminal ? "(terminal)" : "(pipe)");
}

class KelvoBinaryTest : public ::testing::TestWithParam<Call> {};

TEST_P(KelvoBinaryTest, StreamsAndStatus) {
  const Call& c = GetParam();
  const Result r = runOnStreams(c.args, c.terminal ? Terminal::Output : Terminal::None);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Help, KelvoBinaryTest,
                         ::testing::Values(Call{{"-h"}, false, kPlainHelp, "", 0},
                                           Call{{"--help"}, false, kPlainHelp, "", 0},
                                           Call{
                                               {"grep", "-h", "pattern"}, false, kPlainHelp, "", 0},
                                           Call{{"-hh", "-w", "x"}, false, kPlainHelp, "", 0},
                                           Call{{"-h"}, true, kColourHelp, "", 0},
                                           Call{{"--help="}, true, kColourHelp, "", 0}));

INSTANTIATE_TEST_SUITE_P(
    Errors, KelvoBinaryTest,
    ::testing::Values(
        Call{{"ls", "-l"}, false, "", "ERR! undefined option -l\n", 1},
        Call{{"cat", "-"}, false, "", "ERR! unexpected single dash\n", 1},
        Call{{"-h", "--bogus"}, false, "", "ERR! undefined option --bogus\n", 1},
        Call{{"-hs", "x"}, false, "", "ERR! each fold option should be boolean, but -s not\n", 1},
        Call{{"--help=Maybe"},
             false,
             "",
             "ERR! parameter --help invalid: `maybe' couldn't converted to a bool\n",
             1},
        Call{{"-=x"}, false, "", "ERR! undefined option -\n", 1},
        // colour follows standard output even though standard error is a pipe
        Call{{"ls", "-l"}, true, "", "\x1b[31mERR!\x1b[0m undefined option \x1b[1m-l\x1b[0m\n", 1},
        Call{{"cat", "-"}, true, "", "\x1b[31mERR!\x1b[0m unexpected single dash\n", 1},
        Call{{"-hw"},
             true,
             "",
             "\x1b[31mERR!\x1b[0m each fold option should be boolean, but \x1b[1m-w\x1b[0m not\n",
             1},
        Call{{"--help=99999999999999999999"},
             true,
             "",
             "\x1b[31mERR!\x1b[0m parameter \x1b[1m--help\x1b[0m invalid: "
             "`99999999999999999999' couldn't converted to a \x1b[1mbool\x1b[0m\n",
             1}));

// A command line that is neither help nor malformed goes on to the run, which shows no help;
// without a command word it fails before anything starts, with the failure's text alone and
// never in colour.
const std::string kNoCommand = "a command is required is required\n";

INSTANTIATE_TEST_SUITE_P(
    NoCommand, KelvoBinaryTest,
    ::testing::Values(Call{{}, false, "", kNoCommand, 1}, Call{{}, true, "", kNoCommand, 1},
                      Call{{"-n", "ls"}, true, "", kNoCommand, 1},
                      Call{{"--help=no", "-w", "a"}, false, "", kNoCommand, 1}));

// Colour follows standard output alone: a terminal on standard error leaves both plain.
TEST(KelvoBinaryTest, TerminalOnStandardErrorOnlyGivesNoColour) {
  const Result help = runOnStreams({"-h"}, Terminal::Error);
  EXPECT_EQ(help.out, kPlainHelp);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.status, 0);
  const Result error = runOnStreams({"ls", "-l"}, Terminal::Error);
  EXPECT_EQ(error.out, "");
  EXPECT_EQ(error.err, "ERR! undefined option -l\n");
  EXPECT_EQ(error.status, 1);
}

}  // namespace
