#include "lib/supervise/signals.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <system_error>

namespace kelvo {

namespace {

using Outside = SignalFacts::Outside;
using Relay = SignalFacts::Relay;

// glibc keeps the two numbers below SIGRTMIN for itself: thread cancellation and the set*id
// calls that every thread must make.
constexpr int kThreadCancel = 32;
constexpr int kThreadSetxid = 33;

constexpr SignalFacts kUntouched{.touched = false, .relay = Relay::None};
// The wrapper's own fault ends it as without the wrapper; one sent with kill is relayed.
constexpr SignalFacts kFault{.fault = true,
                             .unblocked = true,
                             .beforeRelay = Outside::Default,
                             .afterRelay = Outside::Default};
constexpr SignalFacts kAbnormalEnd{
    .unblocked = true, .beforeRelay = Outside::Default, .afterRelay = Outside::Default};
// Ends the wrapper outside the relay; once the relay has stopped, only after the end's report.
constexpr SignalFacts kEnd{
    .unblocked = true, .beforeRelay = Outside::Ending, .afterRelay = Outside::Hold};
constexpr SignalFacts kEndUnlessIgnored{.unblocked = true,
                                        .keepsIgnore = true,
                                        .beforeRelay = Outside::Ending,
                                        .afterRelay = Outside::Hold};
// Stops the wrapper while it waits to launch; once the relay has stopped, it would hold up the
// end's report.
constexpr SignalFacts kJobControlStop{.beforeRelay = Outside::Default};

struct SignalRow {
  int sig;
  SignalFacts facts;
};

// Every number not named here is relayed and does nothing to the wrapper outside the relay.
constexpr SignalRow kRows[] = {
    {SIGHUP, kEndUnlessIgnored},
    {SIGINT, kEndUnlessIgnored},
    {SIGQUIT, kAbnormalEnd},
    {SIGILL, kFault},
    {SIGTRAP, kFault},
    {SIGABRT, kAbnormalEnd},
    {SIGBUS, kFault},
    {SIGFPE, kFault},
    {SIGKILL, kUntouched},
    {SIGSEGV, kFault},
    {SIGTERM, kEnd},
    {SIGSTKFLT, kFault},
    {SIGCHLD, {.unblocked = true, .relay = Relay::ChildEnd}},
    {SIGCONT, {.beforeRelay = Outside::Default, .afterRelay = Outside::Default}},
    {SIGSTOP, kUntouched},
    {SIGTSTP, kJobControlStop},
    {SIGTTIN, kJobControlStop},
    {SIGTTOU, kJobControlStop},
    {SIGPROF, {.unblocked = true, .relay = Relay::None}},
    {SIGSYS, kFault},
    {kThreadCancel, kUntouched},
    {kThreadSetxid, kUntouched},
};

constexpr std::array<SignalFacts, kLastSignal + 1> kFacts = [] {
  std::array<SignalFacts, kLastSignal + 1> facts{};
  facts[0] = kUntouched;
  for (const SignalRow& row : kRows) facts[row.sig] = row.facts;
  return facts;
}();

std::atomic<std::uint64_t> pendingSignals{0};
std::atomic<int> handlersRunning{0};
// One wake descriptor for the process lifetime: a handler never writes to a closed number.
std::atomic<int> wakeFd{-1};
// Free while no window exists: a window opens on the launching thread and closes on the relay's.
std::binary_semaphore windowFree{1};
// The first hang-up, interrupt or termination since the relay stopped, and whether the hold has
// been released; see hold and ReleaseHeldSignal.
std::atomic<int> heldSignal{0};
std::atomic<bool> holdReleased{false};

std::uint64_t bitOf(int sig) {
  return std::uint64_t{1} << (sig - 1);
}

StartupState record() {
  StartupState s{};
  s.init = getpid() == 1;
  pthread_sigmask(SIG_BLOCK, nullptr, &s.mask);
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    struct sigaction old {};
    if (!FactsOf(sig).touched || sigaction(sig, nullptr, &old) != 0) continue;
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
  if (FactsOf(sig).fault && info != nullptr && info->si_code > 0) {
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

using Handler = void (*)(int);

Handler handlerFor(Outside outside) {
  switch (outside) {
    case Outside::Default:
      return SIG_DFL;
    case Outside::Quiet:
      return quiet;
    case Outside::Ending:
      // PID 1 needs a handler for what the default action does anywhere else.
      return state().init ? endAsBy : SIG_DFL;
    case Outside::Hold:
      return hold;
  }
  return SIG_DFL;
}

// "Ignored" signals get a handler that does nothing, never SIG_IGN, which a child would inherit
// (and which would make the kernel reap children on its own for SIGCHLD).
void installOutside(Phase phase) {
  const StartupState& s = state();
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    const SignalFacts& facts = FactsOf(sig);
    if (!facts.touched) continue;
    if (facts.keepsIgnore && s.ignored[sig]) {
      install(sig, SIG_IGN);
    } else {
      install(sig, handlerFor(phase == Phase::BeforeRelay ? facts.beforeRelay : facts.afterRelay));
    }
  }
}

bool captured(int sig) {
  return FactsOf(sig).relay != Relay::None;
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

const SignalFacts& FactsOf(int sig) {
  return kFacts[static_cast<std::size_t>(sig)];
}

sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (FactsOf(sig).beforeRelay == SignalFacts::Outside::Ending) sigaddset(&set, sig);
  }
  return set;
}

std::string EndingSignalNames() {
  std::vector<std::string> names;
  const sigset_t ending = EndingSignals();
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (sigismember(&ending, sig) == 1) names.push_back(std::string("SIG") + sigabbrev_np(sig));
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += names[i];
  }
  return text;
}

void InitSignals() {
  state();
  // Our own threads must see the signals that end the wrapper; the child gets the same set
  // unblocked, so the wrapper drops them from its mask too.
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (FactsOf(sig).unblocked) sigaddset(&unblock, sig);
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
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (FactsOf(sig).unblocked) sigdelset(&mask, sig);
  }
  return mask;
}

namespace {

sigset_t relayedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (captured(sig) && !FactsOf(sig).fault) sigaddset(&set, sig);
  }
  return set;
}

}  // namespace

BlockRelayedSignals::BlockRelayedSignals() {
  const sigset_t block = relayedSignals();
  pthread_sigmask(SIG_BLOCK, &block, &saved_);
}

BlockRelayedSignals::~BlockRelayedSignals() {
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

struct PreLaunchSignals::Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};

PreLaunchSignals::PreLaunchSignals() : shared_(std::make_shared<Shared>()) {
  // Only those the calling thread takes now: one blocked since start-up stays pending for the
  // relay, as it would without this thread.
  sigset_t take = relayedSignals();
  sigset_t blocked;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (sigismember(&blocked, sig) == 1) sigdelset(&take, sig);
  }
  try {
    thread_ = std::thread([shared = shared_, take] {
      pthread_sigmask(SIG_UNBLOCK, &take, nullptr);
      std::unique_lock lock(shared->mu);
      shared->cv.wait(lock, [&] { return shared->stop; });
      // Blocked again before the thread goes, so that none is taken on its way out.
      pthread_sigmask(SIG_BLOCK, &take, nullptr);
    });
  } catch (const std::system_error&) {
    // Without the thread the signals take effect once the connect or the request returns.
  }
}

void PreLaunchSignals::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
  }
  shared_->cv.notify_all();
  thread_.join();
}

SignalCapture::SignalCapture() {
  windowFree.acquire();
  ensureWakeFd();
  Drain();
  pendingSignals.store(0);
}

SignalCapture::~SignalCapture() {
  Close();
  windowFree.release();
}

void SignalCapture::Open() {
  if (state_ != State::Ready) return;
  state_ = State::Open;
  struct sigaction act {};
  act.sa_sigaction = capture;
  act.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&act.sa_mask);
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (captured(sig)) sigaction(sig, &act, nullptr);
  }
}

void SignalCapture::Withdraw() {
  if (state_ != State::Open) return;
  state_ = State::Closed;
  installOutside(Phase::BeforeRelay);
  const pid_t self = getpid();
  for (std::uint64_t rest = settle(); rest != 0; rest &= rest - 1) {
    kill(self, __builtin_ctzll(rest) + 1);
  }
}

void SignalCapture::TakeHere() const {
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (captured(sig)) sigaddset(&unblock, sig);
  }
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

std::uint64_t SignalCapture::Close() {
  if (state_ != State::Open) return 0;
  state_ = State::Closed;
  installOutside(Phase::AfterRelay);
  return settle();
}

std::uint64_t SignalCapture::settle() const {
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
