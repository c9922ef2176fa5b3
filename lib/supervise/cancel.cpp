/*
 * Pairs an eventfd with an atomic flag, so that cancellation can be polled for or asked directly.
 */
#include "lib/supervise/cancel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kelvo {

std::expected<std::shared_ptr<CancelToken>, Failure> CancelToken::New() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(Failure::Syscall("eventfd", errno));
  return std::shared_ptr<CancelToken>(new CancelToken(fd));
}

CancelToken::~CancelToken() {
  close(fd_);
}

void CancelToken::Cancel() {
  // Only the first caller goes on to write; the flag is set before the descriptor turns readable.
  if (cancelled_.exchange(true)) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
}

}  // namespace kelvo
