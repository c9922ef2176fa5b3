/*
 * Start binds a listener and the constructor starts one accepting thread, which counts down the
 * refusals and then gives each later client a relay thread of its own. A refusal runs on the
 * accepting thread itself, so the next client waits until the current one is answered. The threads
 * poll their sockets together with the read end of a pipe; the destructor closes the write end to
 * wake them, then joins them. The mutex guards the list of CONNECT lines, which a test reads while
 * the threads run.
 */
#include "tests/support/refusing_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace kelvo::test {

namespace {

// send may take part of the data: when it takes 4 of 10 bytes, the next round sends the 6 from
// offset 4. MSG_NOSIGNAL turns a vanished peer into an error return, where SIGPIPE would end the
// test process.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// Waits until fd can be read or the proxy stops; false once it stops.
bool readable(int fd, int stop) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  while (poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  // The stop wins when both descriptors are ready, so pending input stays unread.
  return fds[1].revents == 0;  // the pipe's end shows as a hang-up
}

int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::expected<std::unique_ptr<RefusingProxy>, std::string> RefusingProxy::Start(int serverPort,
                                                                                std::string nonce,
                                                                                int refusals) {
  // Non-blocking: a client gone between the poll and the accept must not hold the loop.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // addr still holds port 0, so the kernel chooses one, and getsockname writes it back for URL.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close may change errno, so the text is taken first.
    std::string why = strerror(errno);
    close(fd);
    return std::unexpected("proxy listener: " + why);
  }
  return std::unique_ptr<RefusingProxy>(
      new RefusingProxy(fd, ntohs(addr.sin_port), serverPort, std::move(nonce), refusals));
}

RefusingProxy::RefusingProxy(int listener, int port, int serverPort, std::string nonce,
                             int refusals)
    : listener_(listener),
      port_(port),
      serverPort_(serverPort),
      nonce_(std::move(nonce)),
      refusalsLeft_(refusals) {
  if (pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

RefusingProxy::~RefusingProxy() {
  if (stop_[1] >= 0) close(stop_[1]);  // every poll sees the end of the pipe
  // The acceptor is joined first because it appends to relays_, which must not grow while the loop
  // below walks it.
  acceptor_.join();
  for (auto& t : relays_) t.join();
  if (stop_[0] >= 0) close(stop_[0]);
  close(listener_);
}

std::string RefusingProxy::URL() const {
  return "nats://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> RefusingProxy::Refused() {
  std::lock_guard lock(mu_);
  return refused_;
}

void RefusingProxy::acceptLoop() {
  while (readable(listener_, stop_[0])) {
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // No lock is needed: once constructed, the count is touched by this thread alone.
    if (refusalsLeft_ > 0) {
      --refusalsLeft_;
      refuse(client);
    } else {
      relays_.emplace_back([this, client] { relay(client); });
    }
  }
}

// The nonce goes into the JSON unescaped, so a quote or backslash in it would break the INFO line.
void RefusingProxy::refuse(int client) {
  const std::string info =
      R"(INFO {"server_id":"refusing-proxy","version":"2.9.10","proto":1,"host":"127.0.0.1",)"
      R"("port":)" +
      std::to_string(port_) +
      R"(,"headers":true,"auth_required":true,"max_payload":1048576,"nonce":")" + nonce_ +
      "\"}\r\n";
  std::string got;
  if (writeAll(client, info.data(), info.size())) {
    char buf[4096];
    // CONNECT may arrive in pieces or with more data behind it, so reading goes on until a line
    // end has come.
    while (got.find("\r\n") == std::string::npos && readable(client, stop_[0])) {
      ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    const std::string err = "-ERR 'Authorization Violation'\r\n";
    writeAll(client, err.data(), err.size());
  }
  {
    std::lock_guard lock(mu_);
    // Without a line end, find gives npos and substr keeps whatever came, possibly nothing; each
    // refusal thus leaves one entry.
    refused_.push_back(got.substr(0, got.find("\r\n")));
  }
  close(client);
}

void RefusingProxy::relay(int client) {
  int server = connectLoopback(serverPort_);
  if (server < 0) {
    close(client);
    return;
  }
  pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  char buf[65536];
  for (;;) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents) break;
    bool open = true;
    for (int i = 0; i < 2 && open; ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      // The index 1 - i names the other side: client bytes (i = 0) go to the server, server bytes
      // (i = 1) to the client. An end or error on either side closes both.
      open = n > 0 && writeAll(fds[1 - i].fd, buf, size_t(n));
    }
    if (!open) break;
  }
  close(server);
  close(client);
}

}  // namespace kelvo::test
