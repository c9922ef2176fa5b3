#include "cmd/kelvo/conn.h"

#include "cmd/kelvo/jetstream_conn.h"
#include "cmd/kelvo/stan_conn.h"

namespace kelvo {

std::optional<Failure> Conn::Send(const Event& message) {
  auto bytes = Encode(message);
  if (!bytes) return bytes.error();
  const Outgoing event{.bytes = std::move(*bytes), .number = ++sent_};
  return deliver([&](Clock::duration left) { return publish(event, left); });
}

std::expected<TransportChoice, Failure> transportFrom(const Environment& env) {
  TransportChoice choice;
  if (auto value = env("KELVO_TRANSPORT"); value && !value->empty() && *value != "stan") {
    if (*value != "jetstream") {
      return std::unexpected(
          Failure::Plain("unknown transport " + Quote(*value) + " (want stan or jetstream)"));
    }
    choice.transport = Transport::JetStream;
  }
  if (auto value = env("KELVO_STREAM_REPLICAS"); value && !value->empty()) {
    // A stream has at most five replicas.
    if (value->size() != 1 || (*value)[0] < '1' || (*value)[0] > '5') {
      return std::unexpected(
          Failure::Plain("invalid KELVO_STREAM_REPLICAS " + Quote(*value) + " (want 1 to 5)"));
    }
    choice.streamReplicas = (*value)[0] - '0';
  }
  return choice;
}

std::expected<std::unique_ptr<Conn>, Failure> NewConn(const ConnSettings& settings) {
  if (settings.choice.transport == Transport::JetStream) return NewJetStreamConn(settings);
  return NewStreamingConn(settings);
}

}  // namespace kelvo
