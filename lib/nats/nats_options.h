// The NATS connection settings both transports share: the server list, TLS, timeouts, and a
// link that reconnects for ever without buffering, so that an event is either on the wire or
// known not to be.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "lib/base/environment.h"
#include "lib/base/failure.h"
#include "lib/nats/nats_handle.h"

namespace kelvo {

// The credentials and TLS files come from env's NATS_* variables.
[[nodiscard]] std::expected<NatsOptions, Failure> NatsOptionsFor(
    const std::vector<std::string>& urls, const Environment& env = ProcessEnvironment());

// The URL the connection is on, without its user part; empty when it is not connected.
std::string ConnectedURL(natsConnection* nc);

}  // namespace kelvo
