// The start gate: a durable subscription per wait channel that opens at the first successful
// terminated event on it, and the count of gates still closed.
#pragma once

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "lib/base/failure.h"
#include "lib/transport/conn.h"

namespace kelvo {

// Raised by the main thread, lowered by delivery threads, waited on until it is zero.
class PendingCount {
 public:
  void Add(int n);
  void Done();
  void Wait();  // returns when the count is zero; no time limit

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;
};

// Counts a gate for channel as pending, then subscribes to channel with its handler. The count is
// raised first because a stored success can be delivered before the subscribe call returns.
[[nodiscard]] std::expected<std::unique_ptr<Subscription>, Failure> waitFor(
    Conn& conn, const std::string& channel, std::shared_ptr<PendingCount> wg,
    const SubscriptionOptions& opts);

// waitFor, its subscription made through the result (or a RequestBatch it is given to), so that
// the requests of a run's gates are in flight together.
[[nodiscard]] std::unique_ptr<PendingSubscription> RequestGate(Conn& conn,
                                                               const std::string& channel,
                                                               std::shared_ptr<PendingCount> wg,
                                                               const SubscriptionOptions& opts);

}  // namespace kelvo
