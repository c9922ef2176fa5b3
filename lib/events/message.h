// A message delivered on a subscribed channel, as the gates see it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvo {

struct Message {
  std::uint64_t Sequence = 0;
  std::string Subject;
  std::string Data;
  std::int64_t Timestamp = 0;  // nanoseconds since the Unix epoch, as the server stamped it
  bool Redelivered = false;
  // What kelvo says beside the bytes on JetStream, in its headers; empty on NATS Streaming and
  // on messages that do not carry them.
  std::string Run = {};                        // Kelvo-Run: the run's token, on its every event
  std::string Host = {};                       // Kelvo-Host: the host it ran on
  std::string After = {};                      // Kelvo-After: "jobs.a:42,jobs.b:7", as sent
  std::optional<std::int64_t> ElapsedMs = {};  // Kelvo-Elapsed: the launch to the child's end

  // One line with the fields that are not zero (the headers' aside), e.g.
  // sequence:3 subject:"jobs.a" data:"{\"Success\":true}" timestamp:1700000000000000000
  std::string String() const;
};

}  // namespace kelvo
