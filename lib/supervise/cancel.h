// A one-shot event that can be waited for with poll together with other descriptors.
#pragma once

#include <atomic>
#include <expected>
#include <memory>

#include "lib/base/failure.h"

namespace kelvo {

class CancelToken {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<CancelToken>, Failure> New();
  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Triggers the event; calls after the first do nothing.
  void Cancel();
  bool Cancelled() const { return cancelled_.load(); }
  // Readable once triggered.
  int Fd() const { return fd_; }

 private:
  explicit CancelToken(int fd) : fd_(fd) {}
  int fd_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace kelvo
