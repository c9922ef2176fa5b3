// The least a server over nats-server can do, as the reference for the dev server's latency: a
// trivial libnats responder, run as its own process like the dev server.
#pragma once

#include <string>

namespace kelvo::bench {

// An empty reply, written at once (the connection sends as soon as it publishes).
inline constexpr const char* kFloorSubject = "bench.floor";
// The same reply left to libnats's buffering, which writes it from its flusher thread.
inline constexpr const char* kBufferedFloorSubject = "bench.floor.buffered";

// Answers the two floor subjects, and every streaming request of `stubCluster` with a fixed
// valid response (a publication's ack names its guid, which is all a client checks), so that a
// streaming client can run its whole cycle against a server that does nothing. Writes "ready" on
// standard error once subscribed; serves until SIGTERM or SIGINT. The exit status.
int ServeFloor(const std::string& url, const std::string& stubCluster);

}  // namespace kelvo::bench
