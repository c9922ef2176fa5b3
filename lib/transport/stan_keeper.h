// The NATS Streaming session keeper's thread: the library closes a session whose pings went
// unanswered, and the keeper has it opened again, with the gates subscribed again, away from the
// library's thread that reported the loss. Started by the first loss rather than with the
// session: most runs lose none, and creating and joining a thread would cost every run.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "lib/transport/delivery.h"
#include "lib/transport/streaming.h"

namespace kelvo {

class SessionKeeper {
 public:
  // Runs on the keeper's thread for each session lost, until it returns; it waits between its
  // tries with Stopping.
  using Reopen = std::function<void(stanConnection* lost, const std::string& why)>;
  explicit SessionKeeper(Reopen reopen) : reopen_(std::move(reopen)) {}
  ~SessionKeeper() { Stop(); }
  SessionKeeper(const SessionKeeper&) = delete;
  SessionKeeper& operator=(const SessionKeeper&) = delete;

  // From the library's thread: session is closed, for the reason why.
  void Lost(stanConnection* session, std::string why);
  // Waits `pause`; true when the keeper is being stopped.
  [[nodiscard]] bool Stopping(Clock::duration pause);
  // Ends the keeper's work and joins its thread; a loss reported later is ignored.
  void Stop();

 private:
  void keep();

  Reopen reopen_;
  std::mutex mu_;
  std::condition_variable wake_;
  stanConnection* lost_ = nullptr;
  std::string why_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kelvo
