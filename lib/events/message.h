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
  std::string Run;                        // Kelvo-Run
  std::string Host;                       // Kelvo-Host
  std::string After;                      // Kelvo-After, as sent
  std::optional<std::int64_t> ElapsedMs;  // Kelvo-Elapsed

  // One line with the fields that are not zero, e.g.
  // sequence:3 subject:"jobs.a" data:"{\"Success\":true}" timestamp:1700000000000000000
  std::string String() const;
};

}  // namespace kelvo
