#include "lib/supervise/launch.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <set>
#include <string_view>

#include "lib/supervise/signals.h"

extern char** environ;

namespace kelvo {

namespace {

// Everything the child routine needs, prepared by the parent: the routine itself only makes
// async-signal-safe calls, on memory it shares with the suspended parent.
struct ChildSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  sigset_t mask;
  const bool* ignored;  // at start-up, by signal number
  const InheritedDescriptor* keep;
  std::size_t keepCount;
  unsigned maxFd;  // for systems without close_range
  volatile int err;
};

void closeRange(unsigned first, unsigned last, unsigned maxFd) {
  if (first > last) return;
  if (syscall(SYS_close_range, first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd < maxFd; ++fd) close(static_cast<int>(fd));
}

// Keeps the descriptors inherited at start-up, 0 to 2 among them, that are still the same files.
void closeForeign(const ChildSetup& s) {
  unsigned next = 0;
  for (std::size_t i = 0; i < s.keepCount; ++i) {
    const InheritedDescriptor& d = s.keep[i];
    const unsigned fd = static_cast<unsigned>(d.fd);
    if (fd > next) closeRange(next, fd - 1, s.maxFd);
    next = fd + 1;
    struct stat st;
    if (fstat(d.fd, &st) == 0 && (st.st_dev != d.dev || st.st_ino != d.ino)) close(d.fd);
  }
  closeRange(next, UINT_MAX, s.maxFd);
}

// Sets sig to SIG_DFL or SIG_IGN in the child. Where the kernel's own structure is known, the
// call goes to the kernel directly: a sanitizer's sigaction also records the handler in a table
// of its own, which this child shares with the wrapper (CLONE_VM), so the reset would undo there
// the capture that the wrapper has just opened.
void resetDisposition(int sig, void (*handler)(int)) {
#if defined(__x86_64__) || defined(__aarch64__)
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
  } act{handler, 0, nullptr, 0};
  syscall(SYS_rt_sigaction, sig, &act, nullptr, sizeof act.mask);
#else
  struct sigaction act;
  sigemptyset(&act.sa_mask);
  act.sa_flags = 0;
  act.sa_handler = handler;
  sigaction(sig, &act, nullptr);
#endif
}

int childMain(void* arg) {
  ChildSetup& s = *static_cast<ChildSetup*>(arg);
  // All signals are blocked here; reset every disposition before unblocking any, so that no
  // handler of the wrapper ever runs in the child.
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    const SignalFacts& facts = FactsOf(sig);
    if (facts.touched)
      resetDisposition(sig, facts.keepsIgnore && s.ignored[sig] ? SIG_IGN : SIG_DFL);
  }
  closeForeign(s);
  sigprocmask(SIG_SETMASK, &s.mask, nullptr);
  execve(s.path, s.argv, s.envp);
  s.err = errno;
  _exit(127);
}

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// Blocks every signal in the calling thread for the lifetime of the object.
class BlockAll {
 public:
  BlockAll() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~BlockAll() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

class Stack {
 public:
  static constexpr std::size_t kSize = 256 * 1024;
  Stack()
      : base_(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                   -1, 0)) {}
  ~Stack() {
    if (ok()) munmap(base_, kSize);
  }
  bool ok() const { return base_ != MAP_FAILED; }
  void* top() const { return static_cast<char*>(base_) + kSize; }

 private:
  void* base_;
};

// The environment as the child gets it: in order, only the first entry of each name.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (entry.empty()) continue;
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos && !seen.insert(entry.substr(0, eq)).second) continue;
    out.emplace_back(entry);
  }
  return out;
}

// For systems without close_range.
unsigned descriptorLimit() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur == RLIM_INFINITY || files.rlim_cur > 1u << 20
             ? 1u << 20
             : static_cast<unsigned>(files.rlim_cur);
}

}  // namespace

struct LaunchPlan::Ready {
  std::string path;
  std::vector<std::string> argWords, envWords;
  std::vector<char*> argv, envp;
  Stack stack;
  int stackErr;
  ChildSetup setup;

  Ready(std::string p, std::vector<std::string> args)
      : path(std::move(p)),
        argWords(std::move(args)),
        envWords(childEnvironment()),
        argv(pointers(argWords)),
        envp(pointers(envWords)),
        stackErr(stack.ok() ? 0 : errno) {
    const StartupState& startup = Startup();
    setup = ChildSetup{
        .path = path.c_str(),
        .argv = argv.data(),
        .envp = envp.data(),
        .mask = ChildSignalMask(),
        .ignored = startup.ignored,
        .keep = startup.descriptors.data(),
        .keepCount = startup.descriptors.size(),
        .maxFd = descriptorLimit(),
        .err = 0,
    };
  }
};

LaunchPlan::LaunchPlan(std::string path, std::vector<std::string> args)
    : ready_(std::make_unique<Ready>(std::move(path), std::move(args))) {}

LaunchPlan::~LaunchPlan() = default;

std::expected<pid_t, Failure> LaunchPlan::Launch(SignalCapture& capture) {
  Ready& r = *ready_;
  auto failed = [&r](int err) { return std::unexpected(Failure::Path("fork/exec", r.path, err)); };
  if (r.stackErr != 0) return failed(r.stackErr);
  r.setup.err = 0;
  pid_t pid;
  int cloneErr = 0;
  {
    BlockAll blocked;
    // Opened here, not once the relay's thread runs: a job that signals the wrapper as soon as
    // it starts would otherwise meet the dispositions for the time before the launch. A signal
    // that arrives from now on waits in this thread's mask, or is marked by another thread.
    capture.Open();
    // The parent is suspended until the child has exec'd or exited, so setup stays valid. The
    // descriptor table is copied now: a socket another thread opens later never reaches it.
    pid = clone(childMain, r.stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &r.setup);
    if (pid < 0) cloneErr = errno;
    // Still blocked: what came meanwhile acts as before the launch, once unblocked.
    if (pid < 0 || r.setup.err != 0) capture.Withdraw();
  }
  if (pid < 0) return failed(cloneErr);
  if (r.setup.err != 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failed(r.setup.err);
  }
  return pid;
}

}  // namespace kelvo
