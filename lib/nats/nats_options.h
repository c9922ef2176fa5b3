// The NATS connection settings both transports share: the server list, TLS, timeouts, and a
// link that reconnects for ever without buffering, so that an event is either on the wire or
// known not to be.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "lib/base/failure.h"
#include "lib/nats/nats_handle.h"

namespace kelvo {

[[nodiscard]] std::expected<NatsOptions, Failure> natsOptionsFor(
    const std::vector<std::string>& urls);

// The URL the connection is on, without its user part; empty when it is not connected.
std::string connectedURL(natsConnection* nc);

}  // namespace kelvo
