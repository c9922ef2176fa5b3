// The lifecycle events a run publishes about its command, their exact JSON bytes, and the
// record into which a received message is read back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/failure.h"

namespace kelvo {

// The child has been launched.
struct StartedEvent {
  std::optional<std::vector<std::string>> Command;  // absent encodes as null
  std::int64_t PID = 0;
};

// Launching or waiting for the child failed.
struct ErrorEvent {
  std::optional<Failure> Error;  // absent encodes as null
};

// The child has ended and waiting reported no failure.
struct TerminatedEvent {
  std::int64_t PID = 0;
  bool Success = false;
  std::int64_t ExitCode = 0;
  std::string Comment;
};

using Event = std::variant<StartedEvent, ErrorEvent, TerminatedEvent>;

// One compact JSON object, e.g. {"PID":42,"Success":true,"ExitCode":0,"Comment":"exit status 0"}.
// The three records never fail to encode; the failure is part of the encoder's contract only.
[[nodiscard]] std::expected<std::string, Failure> Encode(const Event& event);

// A received message, read back: each part is present once a key belonging to it was seen.
struct AnyEvent {
  std::optional<StartedEvent> Started;
  std::optional<ErrorEvent> Error;
  std::optional<TerminatedEvent> Terminated;

  // "{<nil> <nil> 0x7ffc4a1b2c30}": <nil> for an absent part, an opaque address for a present one.
  std::string String() const;
};

// Reads one message. Keys match the members exactly or else case-insensitively (PID by no key),
// the last of repeated keys wins, and a value of the wrong type fails the whole message.
[[nodiscard]] std::expected<AnyEvent, Failure> Decode(std::string_view data);

// The text of an error event ({"Error":...}), made again from its members where they allow it
// ("fork/exec /opt/job/run: exec format error", "the job failed (an exit status other than 0, or
// a signal)"), else its members as compact JSON; "" for one without details; nullopt for a
// message that holds no "Error".
std::optional<std::string> ErrorEventText(std::string_view data);

// The failure a message reports, as a job waiting on its channel names it: a terminated event
// that is not a success gives its Comment (without one, "exit code N", or "failure without
// details" for no code but 0), an error event its text ("error without details" for none);
// nullopt for a success, a started event or anything else.
std::optional<std::string> FailureIn(std::string_view data);

}  // namespace kelvo
