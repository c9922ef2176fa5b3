// Child processes of a test that are always stopped: the one way the tests start a program.
//
// A Process kills and reaps what it started when it is destroyed, so a failing assertion never
// leaves a process behind. Nothing sleeps for a fixed time: waits poll for a condition (a line
// in a log, the end of a process) until a deadline, which only bounds a hang.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace kelvo::test {

using namespace std::chrono_literals;

// Generous bound for one wait in a test; reached only when something hangs.
inline constexpr std::chrono::milliseconds kDeadline = 20s;

struct ProcessOptions {
  std::vector<std::string> args;  // args[0] is the program; a name without '/' is looked up on PATH
  std::string program;  // the file run instead of args[0], which it sees as argv[0] (may be absent)
  std::vector<std::string> env;    // "NAME=value" entries set on top of the inherited environment
  std::vector<std::string> unset;  // names removed from the inherited environment
  // false: exactly env, in its order and with its repeats (to give a program an odd one)
  bool inheritEnvironment = true;
  std::string workDir;  // empty: the test's working directory
  std::string stdinPath = "/dev/null";
  bool newProcessGroup = true;  // its own group, so that the destructor also stops its children
  // Standard input a pseudo-terminal instead of stdinPath, and the process's controlling
  // terminal (/dev/tty), in a session of its own; Type and WaitForTerminal work its other end.
  bool terminal = false;
  // With a terminal: standard output and error on it as well (else their files), and a raw
  // terminal (no echo, no line discipline) so that the bytes arrive unchanged.
  bool terminalOutput = false, terminalError = false, rawTerminal = false;
  // Descriptors of this process that the child gets at the given numbers: 0, 1 or 2 in place
  // of that standard stream, others besides them. They stay this process's to close.
  std::map<int, int> descriptors;  // number in the child -> descriptor here
  std::vector<int> closed;         // standard descriptors the child starts without
  // Signals the child starts with blocked, and those it starts ignoring; the others are
  // unblocked and at their defaults.
  std::vector<int> blocked, ignored;
};

// The environment a child of these options starts with: env alone when not inherited, else the
// inherited one less `unset` with `env` set on top, sorted by name.
std::vector<std::string> ChildEnvironment(const ProcessOptions& options);

// The words as a null-terminated vector for exec; points into words.
std::vector<char*> ExecVector(std::vector<std::string>& words);

// How a process ended.
struct ExitStatus {
  int raw = 0;  // the wait status
  bool Exited() const;
  int Code() const;            // exit code, -1 when killed by a signal
  int Signal() const;          // terminating signal, 0 after an exit
  bool Stopped() const;        // not an end but a stop by a signal (from WaitEndOrStop only)
  std::string String() const;  // "exit status 3", "signal 9", "stopped by signal 20"
};

// One child process with its standard output and error captured to files. It inherits no
// descriptor but the three standard ones and its `descriptors`, and starts with default signal
// dispositions and an empty mask but for `ignored` and `blocked`. It is killed
// (PR_SET_PDEATHSIG) when the thread that spawned it ends, so that a crashing test leaves
// nothing behind: spawn from a thread that lives as long as the child.
class Process {
 public:
  static std::expected<std::unique_ptr<Process>, std::string> Spawn(ProcessOptions options);
  ~Process();  // SIGKILL (to the group when it has its own) and reap, if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t PID() const { return pid_; }
  bool Running();
  bool Signal(int sig);       // to the process only
  bool SignalGroup(int sig);  // to its process group (needs newProcessGroup)
  // Waits for its end; nullopt when the deadline passed first (it is left running).
  std::optional<ExitStatus> Wait(std::chrono::milliseconds deadline = kDeadline);
  // The same, but a stop ends the wait too: then the status is Stopped() and it still runs.
  std::optional<ExitStatus> WaitEndOrStop(std::chrono::milliseconds deadline = kDeadline);
  // Waits for its end but leaves it unreaped (false when the deadline passed first). Until
  // another wait or the destructor reaps it, no other process can take its id: a thread that
  // meanwhile signals it with kill(PID(), ...) cannot hit a stranger. It changes nothing here,
  // so it may run beside such a thread.
  bool WaitEndUnreaped(std::chrono::milliseconds deadline = kDeadline) const;
  ExitStatus Kill();  // SIGKILL and reap; the status of its end (also when it had ended already)
  // SIGTERM, wait up to the deadline, then SIGKILL; the status of its end.
  ExitStatus Stop(std::chrono::milliseconds deadline = kDeadline);

  std::string Stdout() const;  // everything written so far
  std::string Stderr() const;
  // Wait until the captured output holds `text` (true), or the process ended or the deadline
  // passed without it (false). `from` skips that many leading bytes, to wait for a later line.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds deadline = kDeadline,
                     size_t from = 0);
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds deadline = kDeadline,
                     size_t from = 0);
  // With a terminal: types text on it; waits until it has shown text (prompts and the echo of
  // what was typed), which Terminal() then holds.
  bool Type(std::string_view text);
  bool WaitForTerminal(std::string_view text, std::chrono::milliseconds deadline = kDeadline);
  const std::string& Terminal() const { return shown_; }
  // With a terminal: reads what it shows until every process has closed it; false when the
  // deadline passed first.
  bool ReadTerminalToEnd(std::chrono::milliseconds deadline = kDeadline);
  const std::string& StdoutPath() const { return stdoutPath_; }
  const std::string& StderrPath() const { return stderrPath_; }

 private:
  Process(TempDir dir, pid_t pid, bool group);
  std::optional<ExitStatus> look(int flags);
  bool waitFor(const std::string& path, std::string_view text, std::chrono::milliseconds deadline,
               size_t from);
  TempDir dir_;
  pid_t pid_;
  bool group_;
  std::optional<ExitStatus> status_;
  std::string stdoutPath_, stderrPath_;
  int terminal_ = -1;  // the pseudo-terminal's controlling end
  std::string shown_;
};

// Runs a program to its end and returns its status; the deadline bounds a hang (then it is
// killed and the result is a failure).
struct RunResult {
  ExitStatus status;
  std::string out, err;
};
std::expected<RunResult, std::string> RunProcess(ProcessOptions options,
                                                 std::chrono::milliseconds deadline = kDeadline);

// Shrinks a pipe's buffer to the least the system allows and fills it, as a reader that lags
// leaves it: the next write to writeEnd blocks until the other end is read. Returns the size of
// the filler (dots), which the reader skips; 0 if the pipe could not be filled.
std::size_t FillPipe(int writeEnd);
// Reads the filler off the pipe's other end; false if the pipe ended first.
bool SkipFiller(int readEnd, std::size_t size);

}  // namespace kelvo::test
