// What kelvo reads of a JetStream message, for the transport and for the readers of the chain:
// the headers kelvo puts beside an event's bytes, the message with them, and a watch that takes
// nothing from anyone.
#pragma once

#include <nats/nats.h>

#include <expected>

#include "lib/base/failure.h"
#include "lib/events/message.h"
#include "lib/transport/conn.h"

namespace kelvo {

// What kelvo says of an event beside its bytes.
inline constexpr char kRunHeader[] = "Kelvo-Run";
inline constexpr char kHostHeader[] = "Kelvo-Host";
inline constexpr char kAfterHeader[] = "Kelvo-After";
inline constexpr char kElapsedHeader[] = "Kelvo-Elapsed";

// A message delivered to a consumer carries its stream sequence and time in its metadata; one
// read straight from the stream carries them itself. kelvo's headers fill Run, Host, After and
// ElapsedMs.
Message JetStreamMessageOf(natsMsg* msg);

// An ordered consumer of the library's: ephemeral, unacknowledged, made again by the library
// after a gap. Unsubscribing deletes it on the server at once.
class JetStreamWatch final : public Subscription {
 public:
  explicit JetStreamWatch(natsSubscription* sub) : sub_(sub) {}
  ~JetStreamWatch() override { IgnoreError(Close()); }

  std::expected<void, Failure> Close() override;

 private:
  natsSubscription* sub_;
};

}  // namespace kelvo
