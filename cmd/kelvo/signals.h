// The wrapper's own signal state: what it was started with, how signals act on it outside the
// relay window, and the capture that feeds the relay while a child runs.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <vector>

namespace kelvo {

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
  bool ignored[NSIG];                            // by signal number
  std::vector<InheritedDescriptor> descriptors;  // ascending, 0 to 2 included
};

// The state recorded by InitSignals (recorded on first use if it was never called).
const StartupState& Startup();

// The mask a child starts with: the start-up mask without the signals never blocked in it.
sigset_t ChildSignalMask();

// Fault signals: fatal when the kernel raises them for the wrapper's own fault.
bool IsFaultSignal(int sig);

// Ends the hold that began when the relay stopped: from then on a hang-up, interrupt or
// termination is held instead of ending the wrapper, so that the job's end can still be
// reported. One held meanwhile ends the wrapper now, as by that signal; later ones end it at
// once, as before the launch.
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

// The capture window: from construction to Close (or destruction) every catchable signal but
// SIGPROF is marked pending instead of acting on the wrapper. One window at a time.
class SignalCapture {
 public:
  SignalCapture();
  ~SignalCapture();
  SignalCapture(const SignalCapture&) = delete;
  SignalCapture& operator=(const SignalCapture&) = delete;

  // Readable when a signal was marked; Drain resets it.
  int WakeFd() const;
  void Drain() const;
  // Takes the lowest pending number off the set; 0 when none is pending.
  int TakePending();
  // Ends the window: installs the dispositions for the time after the relay (the hold of
  // ReleaseHeldSignal among them), waits for handlers still running, and returns what they left
  // pending, as a set (bit n-1 for signal n).
  std::uint64_t Close();

 private:
  bool open_ = true;
};

}  // namespace kelvo
