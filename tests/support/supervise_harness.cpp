#include "tests/support/supervise_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelvo::test {

namespace {

// Orphans of a killed driver (its probe) come back to us to be reaped.
[[maybe_unused]] const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string DriverPath() {
  return SUPERVISE_DRIVER;
}
std::string ProbePath() {
  return PROBE;
}

Collector::Collector(int fd) : fd_(fd), thread_([this] { run(); }) {}

Collector::~Collector() {
  thread_.join();
  close(fd_);
}

void Collector::run() {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      ended_ = true;
      cv_.notify_all();
      return;
    }
    text_.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
}

bool Collector::WaitFor(std::string_view needle) {
  return WaitForCount(needle, 1);
}

bool Collector::WaitForCount(std::string_view needle, std::size_t count) {
  auto enough = [&] {
    std::size_t n = 0;
    for (auto at = text_.find(needle); at != std::string::npos && n < count;
         at = text_.find(needle, at + 1)) {
      ++n;
    }
    return n >= count;
  };
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::minutes(1), [&] { return enough() || ended_; });
  return enough();
}

bool Eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string Collector::All() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ended_; });
  return text_;
}

std::string Collector::Text() {
  std::lock_guard lock(mu_);
  return text_;
}

Pipes::Pipes() {
  for (auto& p : fds) {
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  }
}

Driver::Driver(const DriverSetup& setup)
    : out(pipes_.fds[1][0]), err(pipes_.fds[2][0]), report(pipes_.fds[3][0]) {
  std::vector<std::string> argWords = {DriverPath()};
  argWords.insert(argWords.end(), setup.options.begin(), setup.options.end());
  argWords.push_back("--");
  argWords.insert(argWords.end(), setup.words.begin(), setup.words.end());
  std::vector<std::string> envWords = setup.env;
  const auto argv = pointers(argWords);
  const auto envp = pointers(envWords);
  const std::string cwd = setup.cwd;
  sigset_t mask;
  sigemptyset(&mask);
  for (int sig : setup.blocked) sigaddset(&mask, sig);
  const int extra = setup.extraDescriptor ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  const int sources[5] = {pipes_.fds[0][0], pipes_.fds[1][1], pipes_.fds[2][1], pipes_.fds[3][1],
                          extra};
  const std::vector<int> ignored = setup.ignored;
  const std::vector<int> closed = setup.closed;

  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here: this process has threads.
    setpgid(0, 0);
    int high[5];
    for (int i = 0; i < 5; ++i) high[i] = sources[i] < 0 ? -1 : fcntl(sources[i], F_DUPFD, 100);
    for (int i = 0; i < 4; ++i) dup2(high[i], i);
    int firstFree = 4;
    if (high[4] >= 0) {
      dup2(high[4], 5);
      firstFree = 6;
      close(4);
    }
    syscall(SYS_close_range, firstFree, UINT_MAX, 0);
    for (int fd : closed) close(fd);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    for (int sig : ignored) signal(sig, SIG_IGN);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  const int forkErr = errno;
  close(pipes_.fds[0][0]);
  for (int i = 1; i < 4; ++i) close(pipes_.fds[i][1]);
  if (extra >= 0) close(extra);
  stdin_ = pipes_.fds[0][1];
  if (pid_ < 0) {
    reaped_ = true;
    throw std::runtime_error("fork failed: " + std::to_string(forkErr));
  }
}

Driver::~Driver() {
  const pid_t probe = ProbePID();
  if (!reaped_) {
    kill(-pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // A probe left behind by a driver that died came back to us; its id cannot be reused while
  // it is ours and unreaped, so only then is it safe to signal.
  siginfo_t info{};
  if (probe > 0 &&
      waitid(P_PID, static_cast<id_t>(probe), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    kill(probe, SIGKILL);
    while (waitpid(probe, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  close(stdin_);
}

void Driver::Send(int sig) const {
  kill(pid_, sig);
}

void Driver::Say(std::string_view line) const {
  const std::string text = std::string(line) + "\n";
  [[maybe_unused]] auto n = write(stdin_, text.data(), text.size());
}

int Driver::Finish() {
  int status = 0;
  while (waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
  if (!WIFSTOPPED(status)) reaped_ = true;
  return status;
}

void Driver::AwaitExit() const {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

pid_t Driver::ProbePID() {
  const std::string text = report.Text();
  const auto at = text.find("ready ");
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 6);
}

}  // namespace kelvo::test
