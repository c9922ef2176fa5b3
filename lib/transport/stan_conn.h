// The NATS Streaming transport: a streaming session under the client id, acknowledged
// publications, durable subscriptions.
#pragma once

#include <expected>
#include <memory>

#include "lib/transport/conn.h"

namespace kelvo {

[[nodiscard]] std::expected<std::unique_ptr<Conn>, Failure> NewStreamingConn(
    const ConnSettings& settings);

}  // namespace kelvo
