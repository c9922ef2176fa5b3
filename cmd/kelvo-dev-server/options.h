// kelvo-dev-server's command line.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "cmd/kelvo-dev-server/state.h"

namespace kelvo::devserver {

struct Options {
  std::string natsURL;  // empty: start a nats-server of our own on 127.0.0.1:4222
  std::string clusterID;
  int ownPort = 4222;  // port of the nats-server started without --nats
  std::string tlsCA;   // CA certificates to verify a tls:// NATS server with
  HeartbeatSettings heartbeat;
  // How long a publication's acknowledgement is held back after the message is stored, as a
  // server stalled on its storage would; pings are still answered at once.
  Clock::duration ackDelay{};
  bool help = false;
  bool version = false;
};

std::string Usage();
// Words after the program name. A failure is the text to show before the usage.
[[nodiscard]] std::expected<Options, Failure> ParseOptions(const std::vector<std::string>& words);

}  // namespace kelvo::devserver
