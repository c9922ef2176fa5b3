#include "cmd/kelvo/signals.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace kelvo {

namespace {

constexpr int kMaxSignal = 64;

std::atomic<std::uint64_t> pendingSignals{0};
std::atomic<int> handlersRunning{0};
// One wake descriptor for the process lifetime: a handler never writes to a closed number.
std::atomic<int> wakeFd{-1};
std::mutex windowLock;
// The first hang-up, interrupt or termination since the relay stopped, and whether the hold has
// been released; see hold and ReleaseHeldSignal.
std::atomic<int> heldSignal{0};
std::atomic<bool> holdReleased{false};

std::uint64_t bitOf(int sig) {
  return std::uint64_t{1} << (sig - 1);
}

// Reserved by the thread library, or not catchable at all.
bool untouchable(int sig) {
  return sig == SIGKILL || sig == SIGSTOP || sig == 32 || sig == 33 || sig >= NSIG;
}

bool neverBlockedInChild(int sig) {
  switch (sig) {
    case SIGHUP:
    case SIGINT:
    case SIGQUIT:
    case SIGABRT:
    case SIGTERM:
    case SIGCHLD:
    case SIGPROF:
    case 32:
    case 33:
      return true;
    default:
      return IsFaultSignal(sig);
  }
}

StartupState record() {
  StartupState s{};
  s.init = getpid() == 1;
  pthread_sigmask(SIG_BLOCK, nullptr, &s.mask);
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    struct sigaction old {};
    if (untouchable(sig) || sigaction(sig, nullptr, &old) != 0) continue;
    s.ignored[sig] = !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN;
  }
  auto keep = [&](int fd) {
    const int flags = fcntl(fd, F_GETFD);
    struct stat st {};
    if (flags < 0 || (flags & FD_CLOEXEC) || fstat(fd, &st) != 0) return;
    s.descriptors.push_back({fd, st.st_dev, st.st_ino});
  };
  // 0 to 2 too: one closed at start-up stays closed, or the child could get a descriptor of
  // ours (a server connection) as a standard stream.
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(dir)) {
      const int fd = std::atoi(e->d_name);
      if (e->d_name[0] != '.' && fd != dirfd(dir)) keep(fd);
    }
    closedir(dir);
  } else {
    for (int fd = 0; fd < 1024; ++fd) keep(fd);
  }
  std::sort(s.descriptors.begin(), s.descriptors.end(),
            [](const auto& a, const auto& b) { return a.fd < b.fd; });
  return s;
}

const StartupState& state() {
  static const StartupState s = record();
  return s;
}

void quiet(int) {}

// Ends the process as the default action of sig would; async-signal-safe, also in a handler of
// sig. PID 1 cannot die of a signal it sends itself (the kernel drops it), so it exits with the
// status a shell, and a container runtime, report for an end by that signal: 128 + sig.
void endAsBy(int sig) {
  if (state().init) _exit(128 + sig);
  struct sigaction act {};
  act.sa_handler = SIG_DFL;
  sigemptyset(&act.sa_mask);
  sigaction(sig, &act, nullptr);
  raise(sig);
  // In a handler of sig it is blocked until now; elsewhere the raise has ended us already.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  _exit(128 + sig);
}

// Between the relay's end and the end event's publication. The held signal and the release are
// each written before the other is read, so a signal that arrives while the hold is released is
// acted on by at least one side.
void hold(int sig) {
  int none = 0;
  heldSignal.compare_exchange_strong(none, sig);
  if (holdReleased.load()) endAsBy(heldSignal.load());
}

void capture(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  if (IsFaultSignal(sig) && info != nullptr && info->si_code > 0) {
    // Our own fault: die of it as without the capture. The signal is blocked while its handler
    // runs, so the raised one is delivered, with the default action, on return.
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved;
    return;
  }
  handlersRunning.fetch_add(1);
  pendingSignals.fetch_or(bitOf(sig));
  const int fd = wakeFd.load();
  if (fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(fd, &one, sizeof one);
  }
  handlersRunning.fetch_sub(1);
  errno = saved;
}

void install(int sig, void (*handler)(int)) {
  struct sigaction act {};
  act.sa_handler = handler;
  act.sa_flags = SA_RESTART;
  sigemptyset(&act.sa_mask);
  sigaction(sig, &act, nullptr);
}

enum class Phase { BeforeRelay, AfterRelay };

// "Ignored" signals get a handler that does nothing, never SIG_IGN, which a child would inherit
// (and which would make the kernel reap children on its own for SIGCHLD).
void installOutside(Phase phase) {
  const StartupState& s = state();
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if (untouchable(sig)) continue;
    switch (sig) {
      case SIGHUP:
      case SIGINT:
      case SIGTERM:
        if (sig != SIGTERM && s.ignored[sig]) {
          install(sig, SIG_IGN);
        } else if (phase == Phase::AfterRelay) {
          install(sig, hold);
        } else {
          // PID 1 needs a handler for what the default action does anywhere else.
          install(sig, s.init ? endAsBy : SIG_DFL);
        }
        break;
      case SIGQUIT:
      case SIGABRT:
      case SIGCONT:
        install(sig, SIG_DFL);
        break;
      case SIGTSTP:
      case SIGTTIN:
      case SIGTTOU:
        install(sig, phase == Phase::BeforeRelay ? SIG_DFL : quiet);
        break;
      default:
        install(sig, IsFaultSignal(sig) ? SIG_DFL : quiet);
    }
  }
}

bool captured(int sig) {
  return !untouchable(sig) && sig != SIGPROF;
}

int ensureWakeFd() {
  int fd = wakeFd.load();
  if (fd < 0) {
    fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wakeFd.store(fd);
  }
  return fd;
}

}  // namespace

bool IsFaultSignal(int sig) {
  switch (sig) {
    case SIGILL:
    case SIGTRAP:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
    case SIGSTKFLT:
    case SIGSYS:
      return true;
    default:
      return false;
  }
}

void InitSignals() {
  state();
  // Our own threads must see the signals that end the wrapper; the child gets the same set
  // unblocked, so the wrapper drops them from its mask too.
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if (neverBlockedInChild(sig) && sig != 32 && sig != 33) sigaddset(&unblock, sig);
  }
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  ensureWakeFd();
  installOutside(Phase::BeforeRelay);
}

void ReleaseHeldSignal() {
  holdReleased.store(true);
  if (const int sig = heldSignal.load(); sig != 0) endAsBy(sig);
}

const StartupState& Startup() {
  return state();
}

sigset_t ChildSignalMask() {
  sigset_t mask = state().mask;
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if (neverBlockedInChild(sig)) sigdelset(&mask, sig);
  }
  return mask;
}

BlockRelayedSignals::BlockRelayedSignals() {
  sigset_t block;
  sigemptyset(&block);
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if (captured(sig) && !IsFaultSignal(sig)) sigaddset(&block, sig);
  }
  pthread_sigmask(SIG_BLOCK, &block, &saved_);
}

BlockRelayedSignals::~BlockRelayedSignals() {
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

SignalCapture::SignalCapture() {
  windowLock.lock();
  ensureWakeFd();
  Drain();
  pendingSignals.store(0);
  sigset_t unblock;
  sigemptyset(&unblock);
  struct sigaction act {};
  act.sa_sigaction = capture;
  act.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&act.sa_mask);
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if (!captured(sig)) continue;
    sigaction(sig, &act, nullptr);
    sigaddset(&unblock, sig);
  }
  // Signals blocked since start-up still reach the relay: this thread takes them.
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

SignalCapture::~SignalCapture() {
  Close();
  windowLock.unlock();
}

std::uint64_t SignalCapture::Close() {
  if (!open_) return 0;
  open_ = false;
  installOutside(Phase::AfterRelay);
  while (handlersRunning.load() != 0) sched_yield();
  Drain();
  return pendingSignals.exchange(0);
}

int SignalCapture::WakeFd() const {
  return wakeFd.load();
}

void SignalCapture::Drain() const {
  const int fd = wakeFd.load();
  if (fd < 0) return;
  std::uint64_t count;
  [[maybe_unused]] auto n = read(fd, &count, sizeof count);
}

int SignalCapture::TakePending() {
  const std::uint64_t bits = pendingSignals.load();
  if (bits == 0) return 0;
  const std::uint64_t lowest = bits & (~bits + 1);
  pendingSignals.fetch_and(~lowest);  // only this thread clears bits
  return __builtin_ctzll(lowest) + 1;
}

}  // namespace kelvo
