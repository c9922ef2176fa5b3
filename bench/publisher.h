// The other side of a gate in the benchmarks: a plain libnats client that publishes on a channel
// over either transport and waits for the acknowledgement. Its bytes leave at the call (send as
// soon as possible), so that a time taken just before the call is the moment of publication.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kelvo::bench {

enum class Transport { Streaming, JetStream };

class Publisher {
 public:
  // clusterID is used by NATS Streaming only. On JetStream a stream must capture the channel.
  static std::expected<std::unique_ptr<Publisher>, std::string> Connect(
      Transport transport, const std::string& url, const std::string& clusterID);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  std::expected<void, std::string> Publish(const std::string& channel, std::string_view data);

 private:
  struct Impl;
  explicit Publisher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The events a success and a failure are recognised by, as a kelvo upstream publishes them.
inline constexpr std::string_view kSuccess =
    R"({"PID":1,"Success":true,"ExitCode":0,"Comment":"exit status 0"})";
inline constexpr std::string_view kFailure =
    R"({"PID":1,"Success":false,"ExitCode":1,"Comment":"exit status 1"})";

}  // namespace kelvo::bench
