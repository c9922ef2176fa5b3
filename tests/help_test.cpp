// The kelvo binary answering a help request or a malformed command line: the exact bytes on its
// streams and its exit status, with its outputs pipes and with one of them a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "tests/help_bytes.h"

namespace {

using Words = std::vector<std::string>;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A started child, killed and reaped when the test leaves early.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // The raw wait status.
  int Wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) {
        ADD_FAILURE() << "waitpid: " << errno;
        break;
      }
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

// Everything until the end of the stream; a pseudo-terminal whose other side is closed reports
// its end as EIO.
std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

struct Result {
  std::string out, err;
  int status = -1;  // exit status, -1 when the process did not exit normally
};

Fd openNull() {
  return Fd(open("/dev/null", O_RDWR | O_CLOEXEC));
}

// The two ends of a pipe, or of a raw pseudo-terminal (so that the bytes arrive unchanged).
bool openChannel(bool terminal, Fd& readEnd, Fd& writeEnd) {
  int ends[2] = {-1, -1};
  if (terminal) {
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&ends[0], &ends[1], nullptr, &raw, nullptr) != 0) return false;
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  } else if (pipe2(ends, O_CLOEXEC) != 0) {
    return false;
  }
  readEnd.reset(ends[0]);
  writeEnd.reset(ends[1]);
  return true;
}

// Which of kelvo's output streams is a terminal; the other is a pipe.
enum class Terminal { None, Output, Error };

// Runs kelvo with args and collects both of its outputs.
Result runOnStreams(const Words& args, Terminal terminal) {
  Fd outRead, outWrite, errRead, errWrite;
  if (!openChannel(terminal == Terminal::Output, outRead, outWrite) ||
      !openChannel(terminal == Terminal::Error, errRead, errWrite)) {
    ADD_FAILURE() << "cannot open the output channels: " << errno;
    return {};
  }
  Fd null = openNull();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);

  std::vector<std::string> argStore = {KELVO_BINARY};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/bin:/bin";
  char* envp[] = {path.data(), nullptr};

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, KELVO_BINARY, &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn: " << spawned;
    return {};
  }
  Child child(pid);
  outWrite.reset();
  errWrite.reset();

  Result result;
  // Both outputs are far smaller than a pipe's buffer, so reading one after the other is safe.
  result.out = readAll(outRead.get());
  result.err = readAll(errRead.get());
  const int status = child.Wait();
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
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
