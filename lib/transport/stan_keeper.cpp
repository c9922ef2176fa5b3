// Its header hides the streaming API of the NATS client unless asked for it.
#define NATS_HAS_STREAMING
#include "lib/transport/stan_keeper.h"

#include <system_error>

#include "lib/log/default.h"

namespace kelvo {

void SessionKeeper::Lost(stanConnection* session, std::string why) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    lost_ = session;
    why_ = std::move(why);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { keep(); });
      } catch (const std::system_error& e) {
        // Publications still open a new session by themselves; only the gates would stay
        // unsubscribed until a later loss starts the keeper.
        log::Warningf("could not start the streaming session keeper: %s", e.what());
      }
    }
  }
  wake_.notify_all();
}

bool SessionKeeper::Stopping(Clock::duration pause) {
  std::unique_lock lock(mu_);
  return wake_.wait_for(lock, pause, [this] { return stop_; });
}

void SessionKeeper::Stop() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

void SessionKeeper::keep() {
  while (true) {
    stanConnection* lost = nullptr;
    std::string why;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stop_ || lost_ != nullptr; });
      if (stop_) return;
      std::swap(lost, lost_);
      why = std::move(why_);
    }
    reopen_(lost, why);
  }
}

}  // namespace kelvo
