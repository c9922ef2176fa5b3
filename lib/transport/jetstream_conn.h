// The JetStream transport: a plain NATS connection, events stored in the stream that captures
// their subject (made by kelvo when there is none), gates as durable push consumers.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "lib/transport/conn.h"

namespace kelvo {

[[nodiscard]] std::expected<std::unique_ptr<Conn>, Failure> NewJetStreamConn(
    const ConnSettings& settings);

// The stream kelvo makes for a subject no stream captures: "KELVO_" and 16 hex digits of the
// SHA-1 of the subject.
std::string StreamNameFor(std::string_view subject);

// A gate's consumer: the durable name with every character outside [A-Za-z0-9_-] replaced by
// '_', then '-' and 12 hex digits of the SHA-1 of the channel; when a character was replaced,
// then '_' and 12 hex digits of the SHA-1 of the durable name, so that distinct durable names
// never share a consumer.
std::string ConsumerNameFor(std::string_view durable, std::string_view channel);

}  // namespace kelvo
