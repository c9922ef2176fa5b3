// A nats-server of the dev server's own, for a one-command start: a child process bound to
// loopback, stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>

#include "lib/base/failure.h"

namespace kelvo::devserver {

class OwnNats {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<OwnNats>, Failure> Start(
      const std::string& host, int port);
  ~OwnNats();  // SIGTERM, then SIGKILL if it lingers; always reaped
  OwnNats(const OwnNats&) = delete;
  OwnNats& operator=(const OwnNats&) = delete;

  std::string URL() const { return url_; }
  // False once it has ended (and then it is reaped).
  bool Running();

 private:
  OwnNats(pid_t pid, std::string url) : pid_(pid), url_(std::move(url)) {}
  pid_t pid_;
  bool reaped_ = false;
  std::string url_;
};

}  // namespace kelvo::devserver
