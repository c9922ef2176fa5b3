// How an event reaches the server through short outages, the same for every transport: the
// same bytes are tried again until stored or until a minute has passed since the first attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "lib/base/failure.h"

namespace kelvo {

using Clock = std::chrono::steady_clock;

// How long an event is tried for, from its first attempt.
inline constexpr auto kSendBudget = std::chrono::seconds(60);
// The longest wait for one acknowledgement on NATS Streaming, where a reconnection ends it early
// (JetStream waits less, since its wait cannot be ended); cut to what is left of the budget.
inline constexpr auto kPubAckWait = std::chrono::seconds(30);

// What an event says beside its bytes, where the transport carries it (JetStream: headers);
// NATS Streaming sends the bytes alone.
struct EventNotes {
  std::string after;  // the started event of a gated run: "jobs.a:42,jobs.b:7"
  std::optional<std::int64_t> elapsedMs = {};  // an end event after a launch: launch to child's end
};

// One event on its way.
struct Outgoing {
  std::string bytes;
  std::uint64_t number;  // 1 for the run's first event, then 2, ...: the same on every attempt
  EventNotes notes = {};
};

// What one attempt came to.
struct Attempt {
  enum class Next {
    Stored,  // the server acknowledged it
    Again,   // try again at once (the attempt has already waited)
    Pause,   // try again after a short pause, so that a server that is down is not hammered
    GiveUp,  // a refusal: trying again cannot help
  };
  Next next;
  std::optional<Failure> failure;  // why it is not stored; reported when time runs out
};

// One attempt, given the time left of the budget (never more than it may wait).
using AttemptFn = std::function<Attempt(Clock::duration left)>;

// Calls attempt until the event is stored, refused, or the budget is spent (then the last
// attempt's failure).
[[nodiscard]] std::expected<void, Failure> deliver(const AttemptFn& attempt);

}  // namespace kelvo
