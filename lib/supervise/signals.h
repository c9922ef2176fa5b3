// The wrapper's own signal state: what it was started with, how signals act on it outside the
// relay window, and the capture that feeds the relay while a child runs.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {

// Signals are numbered 1 to kLastSignal; the pending set of the capture keeps one bit for each.
inline constexpr int kLastSignal = NSIG - 1;
static_assert(kLastSignal <= 64);

// What the wrapper does with one signal number, before, during and after the relay, and in the
// child before its exec. signals.cpp keeps one row for each number.
struct SignalFacts {
  // How the signal acts on the wrapper outside the relay window.
  enum class Outside : std::uint8_t {
    Default,  // the default action
    Quiet,    // a handler that does nothing: unlike SIG_IGN, not inherited by the child
    Ending,   // the default action; as PID 1, a handler that does what it does anywhere else
    Hold,     // held until ReleaseHeldSignal, so that the job's end can still be reported
  };
  // What the relay does with the signal while the child runs.
  enum class Relay : std::uint8_t {
    None,      // not captured
    Forward,   // sent on to the child
    ChildEnd,  // a child's end, not news for the job; as PID 1 the adopted orphans are reaped
  };

  bool touched = true;  // false: not catchable, or the thread library's own; left as it is
  bool fault = false;   // fatal when the kernel raises it for the wrapper's own fault
  // Never blocked: in the wrapper from start-up on, in the child whatever the start-up mask.
  bool unblocked = false;
  // Ignored at start-up, it stays ignored outside the relay and in the child.
  bool keepsIgnore = false;
  Relay relay = Relay::Forward;
  Outside beforeRelay = Outside::Quiet;
  Outside afterRelay = Outside::Quiet;
};

// The row of sig, 1 to kLastSignal. Reads a constant table only: async-signal-safe.
const SignalFacts& FactsOf(int sig);

// The signals that end a program of ours at once while it waits, before any job runs (hang-up,
// interrupt, termination): those whose action before the relay is Ending.
sigset_t EndingSignals();
// Their names for a line: "SIGHUP, SIGINT or SIGTERM".
std::string EndingSignalNames();

// Records the start-up signal mask, dispositions and inherited descriptors, then installs the
// dispositions for the time before the relay. Call first in main, before any thread exists.
void InitSignals();

// A descriptor the process inherited without close-on-exec; it passes on to the child.
struct InheritedDescriptor {
  int fd;
  dev_t dev;
  ino_t ino;  // identity, so that a number closed and reused later is not passed on
};

struct StartupState {
  bool init;  // PID 1 of its namespace: the kernel drops the default action of a signal to it
  sigset_t mask;
  bool ignored[kLastSignal + 1];                 // by signal number
  std::vector<InheritedDescriptor> descriptors;  // ascending, 0 to 2 included
};

// The state recorded by InitSignals (recorded on first use if it was never called).
const StartupState& Startup();

// The mask a child starts with: the start-up mask without the signals never blocked in it.
sigset_t ChildSignalMask();

// Ends the hold that began when the relay stopped: from then on a signal whose afterRelay is Hold
// (hang-up, interrupt, termination) is held instead of ending the wrapper, so that the job's end
// can still be reported. One held meanwhile ends the wrapper now, as by that signal; later ones
// end it at once, as before the launch.
void ReleaseHeldSignal();

// Blocks, in the calling thread and for its lifetime, the signals the capture takes in (fault
// signals aside), so that they reach another thread. The thread that waits for the child leaves
// them to the relay's thread; threads created meanwhile inherit the block, which keeps them out of
// the streaming client's threads, whose polls a signal would break off.
class BlockRelayedSignals {
 public:
  BlockRelayedSignals();
  ~BlockRelayedSignals();
  BlockRelayedSignals(const BlockRelayedSignals&) = delete;
  BlockRelayedSignals& operator=(const BlockRelayedSignals&) = delete;

 private:
  sigset_t saved_;
};

// Before the launch, while the calling thread blocks the relayed signals (BlockRelayedSignals)
// for the NATS client's threads it starts, a thread of its own takes them in its place, so that
// SIGHUP, SIGINT and SIGTERM still end the wrapper at once, as their default action does, during
// a connect or a request that waits for an unanswering server. Every other signal acts as it
// does before the launch. Create it before the block; Stop (or destruction) ends the thread, and
// must come before the launch.
class PreLaunchSignals {
 public:
  PreLaunchSignals();
  ~PreLaunchSignals() { Stop(); }
  PreLaunchSignals(const PreLaunchSignals&) = delete;
  PreLaunchSignals& operator=(const PreLaunchSignals&) = delete;

  void Stop();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// The capture window: from Open to Close (or destruction) every signal whose relay is not None
// is marked pending instead of acting on the wrapper. The launch opens it just before the child
// can run and hands it to the relay's thread, so that a signal the job sends at once is relayed
// too. One window at a time: construction waits until an earlier one has gone.
class SignalCapture {
 public:
  SignalCapture();
  ~SignalCapture();
  SignalCapture(const SignalCapture&) = delete;
  SignalCapture& operator=(const SignalCapture&) = delete;

  // Installs the capture, process-wide. The launch calls it with every signal blocked in its
  // thread, so that none reaches that thread between the capture and the clone; the child resets
  // every disposition before it unblocks any.
  void Open();
  // Ends a window that no relay will serve (the launch or the relay's thread failed): the
  // dispositions for the time before the relay again, and each signal marked meanwhile sent to
  // the wrapper again, to act on it as it would have before the launch.
  void Withdraw();
  // Unblocks the captured signals in the calling thread, the relay's, so that one blocked since
  // start-up still reaches the relay.
  void TakeHere() const;
  // Readable when a signal was marked; Drain resets it.
  int WakeFd() const;
  void Drain() const;
  // Takes the lowest pending number off the set; 0 when none is pending.
  int TakePending();
  // Ends the window: installs the dispositions for the time after the relay (the hold of
  // ReleaseHeldSignal among them), waits for handlers still running, and returns what they left
  // pending, as a set (bit n-1 for signal n). Nothing happens to a window never opened.
  std::uint64_t Close();

 private:
  enum class State : std::uint8_t { Ready, Open, Closed };
  // Waits for handlers still running, then takes what they left pending.
  std::uint64_t settle() const;
  State state_ = State::Ready;
};

}  // namespace kelvo
