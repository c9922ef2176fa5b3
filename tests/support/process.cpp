/*
 * Starts a child by fork and exec, captures its output in files of a temporary directory of its
 * own, and polls for its end or its output. Spawn prepares everything that allocates before the
 * fork; the child then arranges signals and descriptors and reports a failure through a pipe that
 * a successful exec closes. look() reaps the child and keeps its final status in status_, from
 * which the later waits for its end answer without asking the system again. What a terminal shows
 * gathers in shown_ only while one of the two terminal waits is reading.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace kelvo::test {

namespace {

constexpr auto kPoll = 5ms;

// The program for args[0]: a path as given, a bare name looked up on PATH.
std::string resolve(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    // An empty PATH entry means the current directory: with PATH=":/bin" the first candidate is
    // "./" followed by the name.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// What the forked child does with its descriptors and signals, worked out before the fork.
struct ChildPlan {
  std::vector<int> numbers, sources;  // options.descriptors, side by side
  int above = 3;                      // above the highest of those numbers, and at least 3
  sigset_t blocked;
  bool given(int fd) const {
    for (int n : numbers) {
      if (n == fd) return true;
    }
    return false;
  }
};

ChildPlan planFor(const ProcessOptions& o) {
  ChildPlan p;
  for (const auto& [number, source] : o.descriptors) {
    p.numbers.push_back(number);
    p.sources.push_back(source);
    p.above = std::max(p.above, number + 1);
  }
  sigemptyset(&p.blocked);
  for (int sig : o.blocked) sigaddset(&p.blocked, sig);
  return p;
}

// In the forked child: only async-signal-safe calls, then exec. A failure is reported through
// the close-on-exec pipe as an errno value.
[[noreturn]] void child(const ProcessOptions& o, ChildPlan& plan, const char* program, char** argv,
                        char** envp, const char* out, const char* err, int report, pid_t parent,
                        int terminal) {
  // Captures report by reference because the descriptor is moved below, and a later failure must
  // go to the new number. _exit skips the exit handlers and stdio buffers copied from the test
  // process.
  auto fail = [&report](int e) {
    [[maybe_unused]] auto n = write(report, &e, sizeof e);
    _exit(127);
  };
  // A test binary that dies must not leave its children running.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before the prctl call, its death signal will not come; a changed parent id
  // reveals that.
  if (getppid() != parent) _exit(127);
  // Above every number the child gets, so that no dup2 below replaces one still needed.
  const int moved = fcntl(report, F_DUPFD_CLOEXEC, plan.above);
  if (moved < 0) fail(errno);
  report = moved;
  // Copying the sources out of the way first lets numbers overlap. For {3: 4, 4: 3} above is 5, so
  // both copies land at 5 or higher and the swap below cannot overwrite a source.
  for (int& source : plan.sources) {
    source = fcntl(source, F_DUPFD_CLOEXEC, plan.above);
    if (source < 0) fail(errno);
  }
  if (terminal >= 0) {
    // A session of its own, whose controlling terminal is the pseudo-terminal; it leads its
    // process group as well.
    if (setsid() < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) fail(errno);
  } else if (o.newProcessGroup && setpgid(0, 0) != 0) {
    fail(errno);
  }
  // Signals ignored or blocked by the test (libnats ignores SIGPIPE) must not leak into the
  // child: it gets only the ones asked for.
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  for (int sig : o.ignored) signal(sig, SIG_IGN);
  // A signal mask survives exec, as ignored signals do. It is replaced as a whole, after the
  // dispositions, so a signal let through here already meets its final one.
  sigprocmask(SIG_SETMASK, &plan.blocked, nullptr);
  auto standard = [&](int fd, bool onTerminal, const char* path, int flags) {
    if (plan.given(fd)) return;
    // The descriptor from open is not closed here; a later dup2 replaces it or the sweep before
    // exec closes it.
    int from = onTerminal ? terminal : open(path, flags, 0644);
    if (from < 0 || dup2(from, fd) < 0) fail(errno);
  };
  standard(0, terminal >= 0, o.stdinPath.c_str(), O_RDONLY);
  standard(1, terminal >= 0 && o.terminalOutput, out, O_WRONLY | O_CREAT | O_TRUNC);
  standard(2, terminal >= 0 && o.terminalError, err, O_WRONLY | O_CREAT | O_TRUNC);
  // The copies lie at or above plan.above and the targets below it, so the two always differ, and
  // dup2 gives the target no close-on-exec flag. That is how these descriptors survive exec.
  for (size_t i = 0; i < plan.numbers.size(); ++i) {
    if (dup2(plan.sources[i], plan.numbers[i]) < 0) fail(errno);
  }
  // Closed only now, because standard() above would open them again.
  for (int fd : o.closed) close(fd);
  // This comes after the opens and before execve: a relative stdinPath is taken from the test's
  // directory, a relative program path from workDir.
  if (!o.workDir.empty() && chdir(o.workDir.c_str()) != 0) fail(errno);
  // Sockets of the test's own clients are not close-on-exec; a child must not hold them open.
  for (int fd = 3; fd < plan.above; ++fd) {
    if (!plan.given(fd)) close(fd);
  }
  // Two ranges spare report, which must stay open until exec. With above 3 and report 7 they close
  // 3 to 6 and 8 upward; when report equals above, nothing lies between.
  if (report > plan.above) close_range(unsigned(plan.above), unsigned(report - 1), 0);
  close_range(unsigned(report + 1), ~0U, 0);
  execve(program, argv, envp);
  fail(errno);
  _exit(127);
}

}  // namespace

std::vector<std::string> ChildEnvironment(const ProcessOptions& o) {
  if (!o.inheritEnvironment) return o.env;
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  // Removal comes before the additions, so a name in both unset and env ends up set. Of repeated
  // names in env the last one wins, and "A=1=2" gives A the value "1=2".
  for (const auto& name : o.unset) vars.erase(name);
  for (const auto& kv : o.env) {
    auto eq = kv.find('=');
    vars[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> ExecVector(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

bool ExitStatus::Exited() const {
  return WIFEXITED(raw);
}
int ExitStatus::Code() const {
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}
int ExitStatus::Signal() const {
  return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
}
bool ExitStatus::Stopped() const {
  return WIFSTOPPED(raw);
}
std::string ExitStatus::String() const {
  if (Exited()) return "exit status " + std::to_string(Code());
  if (Stopped()) return "stopped by signal " + std::to_string(WSTOPSIG(raw));
  // On Linux raw 768 is exit code 3 and raw 9 is signal 9. The -1 kept for an unknown status is
  // neither an exit nor a stop and reads "signal 0".
  return "signal " + std::to_string(Signal());
}

std::expected<std::unique_ptr<Process>, std::string> Process::Spawn(ProcessOptions options) {
  if (options.args.empty() && options.program.empty()) return std::unexpected("spawn: no program");
  auto dir = TempDir::Make();
  if (!dir) return std::unexpected(dir.error());
  // The lookup and the vectors are made before the fork: in a process with threads, another one
  // may hold the allocator's lock at that moment, and in the child nobody would release it.
  std::string program = resolve(options.program.empty() ? options.args[0] : options.program);
  std::vector<std::string> args = options.args;
  std::vector<std::string> env = ChildEnvironment(options);
  auto argv = ExecVector(args);
  auto envp = ExecVector(env);
  std::string out = dir->File("stdout"), err = dir->File("stderr");
  ChildPlan plan = planFor(options);
  int controlling = -1, terminal = -1;
  if (options.terminal) {
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&controlling, &terminal, nullptr, options.rawTerminal ? &raw : nullptr, nullptr) !=
        0)
      return std::unexpected("openpty: " + std::string(strerror(errno)));
    fcntl(controlling, F_SETFD, FD_CLOEXEC);
  }
  // The parent must drop its copy of the terminal end, or reading the other end would not report
  // that the children have closed it. Resetting to -1 makes a second call harmless.
  auto closeTerminal = [&] {
    if (terminal >= 0) close(terminal);
    terminal = -1;
  };
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    closeTerminal();
    if (controlling >= 0) close(controlling);
    return std::unexpected("pipe: " + std::string(strerror(errno)));
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    closeTerminal();
    if (controlling >= 0) close(controlling);
    return std::unexpected("fork: " + std::string(strerror(errno)));
  }
  if (pid == 0)
    child(options, plan, program.c_str(), argv.data(), envp.data(), out.c_str(), err.c_str(),
          report[1], parent, terminal);
  // With the parent's write end closed, the read below ends with 0 bytes once exec has closed the
  // child's; a failure delivers an errno instead. Either way the child has set up its process
  // group by then.
  close(report[1]);
  closeTerminal();
  int childErrno = 0;
  ssize_t n;
  do n = read(report[0], &childErrno, sizeof childErrno);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  // Made even when the start failed, so that Kill reaps the child and the destructor closes the
  // terminal.
  std::unique_ptr<Process> p(
      new Process(std::move(*dir), pid, options.newProcessGroup || options.terminal));
  p->terminal_ = controlling;
  if (n > 0) {
    p->Kill();
    return std::unexpected("start " + program + ": " + strerror(childErrno));
  }
  return p;
}

// dir_ is declared before the paths and so is initialized first; they must use dir_, as the
// parameter has been moved from.
Process::Process(TempDir dir, pid_t pid, bool group)
    : dir_(std::move(dir)),
      pid_(pid),
      group_(group),
      stdoutPath_(dir_.File("stdout")),
      stderrPath_(dir_.File("stderr")) {}

Process::~Process() {
  // Children left in its group go with it, also when it has ended already.
  if (group_) kill(-pid_, SIGKILL);
  Kill();
  if (terminal_ >= 0) close(terminal_);
}

bool Process::Type(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(terminal_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(size_t(n));
  }
  return true;
}

bool Process::WaitForTerminal(std::string_view text, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  // Searches everything shown since the start, so text that an earlier wait has read already
  // counts at once.
  while (shown_.find(text) == std::string::npos) {
    if (terminal_ < 0 || std::chrono::steady_clock::now() >= end) return false;
    pollfd p{.fd = terminal_, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, int(kPoll.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(terminal_, buf, sizeof buf);
    // Once the process and its children have closed the terminal, nothing more comes.
    if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
    if (n > 0) shown_.append(buf, size_t(n));
  }
  return true;
}

bool Process::ReadTerminalToEnd(std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (terminal_ >= 0 && std::chrono::steady_clock::now() < end) {
    pollfd p{.fd = terminal_, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, int(kPoll.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(terminal_, buf, sizeof buf);
    // Once the process and its children have closed the terminal, it reports EIO.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    if (n > 0) shown_.append(buf, size_t(n));
  }
  return false;
}

// One look without blocking: its end (kept), with WUNTRACED also a stop, or nothing yet.
std::optional<ExitStatus> Process::look(int flags) {
  // After reaping, the system may give the id to another process, so a kept status ends the
  // asking.
  if (status_) return status_;
  int raw = 0;
  pid_t r = waitpid(pid_, &raw, WNOHANG | flags);
  if (r == pid_) {
    ExitStatus s{raw};
    // A stop is reported but not kept, because the process still exists and its end is yet to
    // come.
    if (!s.Stopped()) status_ = s;
    return s;
  }
  // Reaped elsewhere: gone, with its status unknown.
  if (r < 0 && errno == ECHILD) status_ = ExitStatus{-1};
  return status_;
}

bool Process::Running() {
  return !look(0);
}

bool Process::Signal(int sig) {
  // Running() comes first because an unreaped child still holds its id, so the signal cannot reach
  // another process.
  return Running() && kill(pid_, sig) == 0;
}
bool Process::SignalGroup(int sig) {
  return group_ && kill(-pid_, sig) == 0;
}

namespace {

// Polls until done() holds (true) or the deadline has passed (false).
template <typename Done>
bool pollUntil(Done done, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  // The condition is tested before the deadline, so even a deadline of zero gets one look.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

}  // namespace

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds deadline) {
  if (!pollUntil([&] { return !Running(); }, deadline)) return std::nullopt;
  return status_;
}

std::optional<ExitStatus> Process::WaitEndOrStop(std::chrono::milliseconds deadline) {
  std::optional<ExitStatus> s;
  // The result can be dropped: s stays empty when the deadline passes. The system reports each
  // stop once, so a second call waits for the next stop or the end.
  pollUntil([&] { return (s = look(WUNTRACED)).has_value(); }, deadline);
  return s;
}

bool Process::WaitEndUnreaped(std::chrono::milliseconds deadline) const {
  return pollUntil(
      [&] {
        if (status_) return true;
        // With WNOHANG waitid also succeeds when nothing has ended; the zeroed si_pid then differs
        // from pid_ and the polling goes on.
        siginfo_t info{};
        if (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
          return errno == ECHILD;
        return info.si_pid == pid_;
      },
      deadline);
}

ExitStatus Process::Kill() {
  if (status_) return *status_;
  if (group_) kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  // Stays -1, the unknown status, if waitpid fails because the child was reaped elsewhere.
  int raw = -1;
  while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  status_ = ExitStatus{raw};
  return *status_;
}

ExitStatus Process::Stop(std::chrono::milliseconds deadline) {
  // SIGTERM goes to the process alone, not its group, so that it can end its own children. Kill
  // reaches the group if the deadline passes.
  if (Running()) kill(pid_, SIGTERM);
  if (auto s = Wait(deadline)) return *s;
  return Kill();
}

std::string Process::Stdout() const {
  return ReadFile(stdoutPath_);
}
std::string Process::Stderr() const {
  return ReadFile(stderrPath_);
}

bool Process::waitFor(const std::string& path, std::string_view text,
                      std::chrono::milliseconds deadline, size_t from) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Taken before the file is read: if the child writes the text and ends in between, this read
    // or the next round still finds it. The other order could miss its last output.
    bool alive = Running();
    std::string data = ReadFile(path);
    if (data.size() > from && data.find(text, from) != std::string::npos) return true;
    if (!alive || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

bool Process::WaitForStdout(std::string_view text, std::chrono::milliseconds deadline,
                            size_t from) {
  return waitFor(stdoutPath_, text, deadline, from);
}

bool Process::WaitForStderr(std::string_view text, std::chrono::milliseconds deadline,
                            size_t from) {
  return waitFor(stderrPath_, text, deadline, from);
}

std::expected<RunResult, std::string> RunProcess(ProcessOptions options,
                                                 std::chrono::milliseconds deadline) {
  auto p = Process::Spawn(std::move(options));
  if (!p) return std::unexpected(p.error());
  auto status = (*p)->Wait(deadline);
  if (!status) {
    (*p)->Kill();
    return std::unexpected("did not end within " + std::to_string(deadline.count()) +
                           " ms; stderr: " + (*p)->Stderr());
  }
  return RunResult{*status, (*p)->Stdout(), (*p)->Stderr()};
}

std::size_t FillPipe(int writeEnd) {
  fcntl(writeEnd, F_SETPIPE_SZ, 4096);  // a larger buffer only takes more filler
  // Asks for the real size, since the system may round the request up or refuse it.
  const int size = fcntl(writeEnd, F_GETPIPE_SZ);
  if (size <= 0) return 0;
  // Exactly the capacity, from an empty pipe: this write never blocks, the next one does.
  const std::string filler(static_cast<std::size_t>(size), '.');
  const bool full = write(writeEnd, filler.data(), filler.size()) == size;
  return full ? filler.size() : 0;
}

bool SkipFiller(int readEnd, std::size_t size) {
  char buffer[4096];
  while (size > 0) {
    // Reads at most what is left of the filler, so the bytes after it stay in the pipe. For size
    // 5000 the reads ask for 4096 and then, if that came whole, 904.
    const ssize_t n = read(readEnd, buffer, std::min(size, sizeof buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kelvo::test
