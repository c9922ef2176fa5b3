/*
 * Sends signals to the child until its end is marked.
 */
#include "lib/supervise/child_process.h"

#include <signal.h>

#include <cerrno>
#include <mutex>

namespace kelvo {

namespace {
Failure finished() {
  return Failure::Plain("os: process already finished");
}
}  // namespace

std::expected<void, Failure> ChildProcess::Signal(int sig) {
  std::shared_lock lock(signalLock_);
  // Checked under the lock, so MarkDone cannot return, and its caller go on to reap, between this
  // test and the kill.
  if (done_.load()) return std::unexpected(finished());
  if (kill(PID, sig) == 0) return {};
  if (errno == ESRCH) return std::unexpected(finished());
  return std::unexpected(Failure::Errno(errno));
}

void ChildProcess::MarkDone() {
  done_.store(true);
  std::unique_lock lock(signalLock_);
}

}  // namespace kelvo
