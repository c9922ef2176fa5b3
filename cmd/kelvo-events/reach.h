// What one server URL answers below the NATS client: the name lookup, the TCP connection and the
// INFO line a NATS server sends first, so that a check can say why a URL led to no server
// (refused, silent, not NATS), which the client's "no servers available" does not tell.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kelvo::events {

// What a NATS server says of itself in its INFO line.
struct ServerInfo {
  std::string name, version;
  bool jetstream = false;  // JetStream runs in the server
  bool tls = false;        // it asks for TLS
  bool auth = false;       // it asks for authentication
};

struct Reach {
  enum class Kind {
    Answered,     // a NATS server: info holds its INFO
    BadAddress,   // no host and port could be read from the URL
    UnknownHost,  // the name lookup failed
    Refused,      // nothing listens on the port
    Timeout,      // the TCP connection was not made in time
    Unreachable,  // another failure of the TCP connection
    Silent,       // connected, but nothing came in time
    NotNats,      // connected, but the first bytes are not a NATS server's
  };
  Kind kind = Kind::Answered;
  std::string detail;  // the system's or the server's words, where there are any
  ServerInfo info;
};

// Opens a TCP connection to the URL's host and port (4222 when it has none) and reads the first
// line, each step within `wait`; sends nothing, so no server sees a client.
Reach ReachServer(std::string_view url, std::chrono::milliseconds wait);

}  // namespace kelvo::events
