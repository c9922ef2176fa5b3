/*
 * Opens a loopback socket that listens on a port of the kernel's choosing and hands it to an
 * object that closes it when destroyed. No code here calls accept, so clients get a connection and
 * then silence.
 */
#include "tests/support/silent_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvo::test {

std::expected<std::unique_ptr<SilentListener>, std::string> SilentListener::Start() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, which makes bind pick a free one; getsockname then writes the
  // picked port back into addr for the URL.
  socklen_t len = sizeof addr;
  // A backlog the kernel completes connections into without any accept.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Read before close, which may change errno.
    const std::string why = std::strerror(errno);
    close(fd);
    return std::unexpected("listen: " + why);
  }
  return std::unique_ptr<SilentListener>(new SilentListener(fd, ntohs(addr.sin_port)));
}

SilentListener::~SilentListener() {
  close(fd_);
}

std::string SilentListener::URL() const {
  return "nats://127.0.0.1:" + std::to_string(port_);
}

std::expected<SilentListeners, std::string> StartSilentListeners(int n) {
  SilentListeners all;
  for (int i = 0; i < n; ++i) {
    auto listener = SilentListener::Start();
    // Returning here destroys the list, which closes the listeners opened so far: the caller gets
    // all n or none.
    if (!listener) return std::unexpected(listener.error());
    all.URLs += (all.URLs.empty() ? "" : ",") + (*listener)->URL();
    all.listeners.push_back(std::move(*listener));
  }
  return all;
}

}  // namespace kelvo::test
