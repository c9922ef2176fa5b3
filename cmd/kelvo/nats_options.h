// The NATS connection settings both transports share: the server list, TLS, timeouts, and a
// link that reconnects for ever without buffering, so that an event is either on the wire or
// known not to be.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "cmd/kelvo/failure.h"
#include "cmd/kelvo/nats_handle.h"

namespace kelvo {

[[nodiscard]] std::expected<NatsOptions, Failure> natsOptionsFor(
    const std::vector<std::string>& urls);

// Receives, on the library's thread, the text of each error that a server reports on a live
// connection made from options of natsOptionsFor (a permission it refused, say), for a
// diagnosis; kelvo's calls see such a refusal only as a timeout. Null, the default, lets the
// library keep them to itself. Set before the first connection.
using ServerErrorObserver = void (*)(const std::string& text);
void ObserveServerErrors(ServerErrorObserver observer);

// The URL the connection is on, without its user part; empty when it is not connected.
std::string connectedURL(natsConnection* nc);

}  // namespace kelvo
