// The start gate: a durable subscription per wait channel that opens at the first successful
// terminated event on it, and the count of gates still closed; and what the KELVO_WAIT_*
// settings ask of the wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/environment.h"
#include "lib/base/failure.h"
#include "lib/transport/conn.h"

namespace kelvo {

// What the environment asks of the wait. Unset, each keeps the wait as it always was: without a
// time limit, counting any success, blind to failures.
struct WaitSettings {
  std::optional<std::chrono::seconds> timeout;  // KELVO_WAIT_TIMEOUT: the longest wait
  std::optional<std::chrono::seconds> maxAge;   // KELVO_WAIT_MAX_AGE: the oldest success counted
  std::string maxAgeText;                       // KELVO_WAIT_MAX_AGE as given
  bool skipOnFailure = false;                   // KELVO_WAIT_FAILED=skip
};

// KELVO_WAIT_TIMEOUT and KELVO_WAIT_MAX_AGE: unset, empty or a duration; KELVO_WAIT_FAILED:
// unset, empty, "wait" or "skip". Anything else is a failure that names the variable.
[[nodiscard]] std::expected<WaitSettings, Failure> WaitSettingsFrom(const Environment& env);

// How a wait at the gates ended.
struct WaitEnd {
  enum class How { Open, TimedOut, Failed };
  How how = How::Open;
  std::vector<std::string> lacking;  // TimedOut: the channels still shut, in the order waited on
  std::string failure;               // Failed: why the job is not run
};

// How long a wait goes on before it is said and shown to others. A gate's consumer that exists
// sends what was stored for it only once it is subscribed to, so a run that those successes
// release would otherwise say that it waits, and put and delete its record, for nothing.
inline constexpr auto kWaitSettle = std::chrono::milliseconds(200);

// Raised by the main thread, lowered by delivery threads, waited on until it is zero.
class PendingCount {
 public:
  void Add(int n);
  void Done();
  void Wait();  // returns when the count is zero; no time limit

  // Beside the count, each gate: its channel (the gates in the order added) and, once it has
  // opened, the stream sequence of the success that opened it. Add gives the gate's number.
  std::size_t Add(const std::string& channel);
  void Done(std::size_t gate, std::uint64_t sequence);
  // Ends the wait without opening it; the first failure is the one that counts.
  void Fail(std::string why);
  // Returns when the count is zero, a failure ended the wait, or the deadline passed. Meanwhile
  // onWaiting (if any) is called on this thread with every gate: once the wait has lasted
  // kWaitSettle with a gate still shut, then each time a gate opens while others stay shut.
  using WaitingHandler = std::function<void(const std::vector<WaitingGate>&)>;
  WaitEnd WaitUntil(std::optional<std::chrono::steady_clock::time_point> deadline,
                    const WaitingHandler& onWaiting = {});

  // Every gate as it stands now.
  std::vector<WaitingGate> Gates();

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;
  std::vector<WaitingGate> gates_;
  std::uint64_t opened_ = 0;  // how many gates have opened
  std::optional<std::string> failure_;
};

// The started event's note of the successes that opened the gates: "jobs.a:42,jobs.b:7".
std::string OpenedBy(const std::vector<WaitingGate>& gates);

// What the run says when it starts waiting: the shut channels in order, each whose gate was
// made just now (madeNow, by gate) marked as one that earlier events do not open.
std::string WaitingLine(const std::vector<WaitingGate>& gates, const std::vector<bool>& madeNow,
                        const WaitSettings& settings);

// Counts a gate for channel as pending, then subscribes to channel with its handler. The count is
// raised first because a stored success can be delivered before the subscribe call returns.
[[nodiscard]] std::expected<std::unique_ptr<Subscription>, Failure> waitFor(
    Conn& conn, const std::string& channel, std::shared_ptr<PendingCount> wg,
    const SubscriptionOptions& opts, const WaitSettings& settings = {});

// waitFor, its subscription made through the result (or a RequestBatch it is given to), so that
// the requests of a run's gates are in flight together.
[[nodiscard]] std::unique_ptr<PendingSubscription> RequestGate(Conn& conn,
                                                               const std::string& channel,
                                                               std::shared_ptr<PendingCount> wg,
                                                               const SubscriptionOptions& opts,
                                                               const WaitSettings& settings = {});

}  // namespace kelvo
