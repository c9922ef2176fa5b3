// The started child as the relay and the wait share it: a send never reaches a reaped id.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <shared_mutex>

#include "lib/base/failure.h"

namespace kelvo {

class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : PID(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  const pid_t PID;

  // Sends sig to PID alone: "os: process already finished", or the refusal's error number.
  [[nodiscard]] std::expected<void, Failure> Signal(int sig);
  // What the wait does before reaping: set done, then wait for a send under way.
  void MarkDone();

 private:
  // Set once the child has terminated and before it is reaped; then nothing more is sent.
  std::atomic<bool> done_{false};
  // Sends hold the read side; the wait takes the write side after setting done_.
  std::shared_mutex signalLock_;
};

}  // namespace kelvo
