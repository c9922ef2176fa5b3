#include "tests/support/supervise_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace kelvo::test {

namespace {

// Bounds every wait here: reached only when something hangs.
constexpr auto kHang = std::chrono::minutes(1);

// Orphans of a killed driver (its probe) come back to us to be reaped.
[[maybe_unused]] const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;

}  // namespace

std::string DriverPath() {
  return SUPERVISE_DRIVER;
}
std::string ProbePath() {
  return PROBE;
}

Collector::Collector(int fd, bool held) : fd_(fd) {
  if (!held) Start();
}

void Collector::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

Collector::~Collector() {
  Start();  // a held pipe is read to its end too, once its writers have gone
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
  cv_.wait_for(lock, kHang, [&] { return enough() || ended_; });
  return enough();
}

bool Eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kHang;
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
    : out(pipes_.fds[1][0]), err(pipes_.fds[2][0], setup.errHeld), report(pipes_.fds[3][0]) {
  if (setup.errHeld) errFiller_ = FillPipe(pipes_.fds[2][1]);
  ProcessOptions o;
  o.args = {DriverPath()};
  o.args.insert(o.args.end(), setup.options.begin(), setup.options.end());
  o.args.push_back("--");
  o.args.insert(o.args.end(), setup.words.begin(), setup.words.end());
  o.env = setup.env;
  o.inheritEnvironment = false;
  o.workDir = setup.cwd;
  o.descriptors = {
      {0, pipes_.fds[0][0]}, {1, pipes_.fds[1][1]}, {2, pipes_.fds[2][1]}, {3, pipes_.fds[3][1]}};
  const int extra = setup.extraDescriptor ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  if (extra >= 0) o.descriptors[5] = extra;
  o.closed = setup.closed;
  o.blocked = setup.blocked;
  o.ignored = setup.ignored;
  auto p = Process::Spawn(std::move(o));
  // The child's ends: the collectors see the end of a pipe once the driver and its child
  // have closed them.
  close(pipes_.fds[0][0]);
  for (int i = 1; i < 4; ++i) close(pipes_.fds[i][1]);
  if (extra >= 0) close(extra);
  stdin_ = pipes_.fds[0][1];
  if (!p || (setup.errHeld && errFiller_ == 0)) {
    close(stdin_);
    throw std::runtime_error(p ? "could not fill the standard error's pipe" : p.error());
  }
  process_ = std::move(*p);
}

Driver::~Driver() {
  const pid_t probe = ProbePID();
  process_.reset();  // killed with its group and reaped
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
  kill(pid(), sig);
}

void Driver::Say(std::string_view line) const {
  const std::string text = std::string(line) + "\n";
  [[maybe_unused]] auto n = write(stdin_, text.data(), text.size());
}

int Driver::Finish() {
  if (auto status = process_->WaitEndOrStop(kHang)) return status->raw;
  return process_->Kill().raw;
}

void Driver::AwaitExit() const {
  process_->WaitEndUnreaped(kHang);
}

void Driver::ReadErr() {
  SkipFiller(err.Fd(), errFiller_);
  err.Start();
}

pid_t Driver::ProbePID() {
  const std::string text = report.Text();
  const auto at = text.find("ready ");
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 6);
}

}  // namespace kelvo::test
