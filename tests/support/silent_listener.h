// A server that never answers: a loopback socket that listens and accepts nothing, so that a
// client's connection is made by the kernel and then waits for a greeting that never comes, as
// with a server that hangs. Closed in the destructor.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace kelvo::test {

class SilentListener {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<SilentListener>, std::string> Start();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string URL() const;  // nats://127.0.0.1:PORT

 private:
  SilentListener(int fd, int port) : fd_(fd), port_(port) {}
  const int fd_, port_;
};

// n such servers, and their URLs as one comma-separated list for -s.
struct SilentListeners {
  std::vector<std::unique_ptr<SilentListener>> listeners;
  std::string URLs;
};
[[nodiscard]] std::expected<SilentListeners, std::string> StartSilentListeners(int n);

}  // namespace kelvo::test
