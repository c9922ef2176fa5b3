// What the transport and the readers of the chain share of JetStream: the connection with its
// context, the headers kelvo puts beside an event's bytes, the message with them, and a watch
// that takes nothing from anyone.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <expected>
#include <memory>

#include "lib/base/failure.h"
#include "lib/events/message.h"
#include "lib/nats/nats_handle.h"
#include "lib/transport/conn.h"

namespace kelvo {

// A NATS connection and its JetStream context, released in that order's reverse.
struct JetStreamLink {
  NatsConnection nc;
  JsCtx js;
};

// Connects through the servers of settings.url with kelvo's options, its inboxes under
// settings.choice.inboxPrefix, trying again a signature the server refused; the context's
// requests wait apiWaitMs.
[[nodiscard]] std::expected<JetStreamLink, Failure> ConnectJetStream(const ConnSettings& settings,
                                                                     std::int64_t apiWaitMs);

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
