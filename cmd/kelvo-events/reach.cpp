/*
 * Tries a server URL by hand with plain sockets and sorts the outcome into one Reach kind.
 * ReachServer takes host and port from the URL, looks the name up, tries the addresses in turn and
 * reads the first line of the one that connects. Sockets are non-blocking and each wait goes
 * through poll with the time left to a fixed end, so interruptions do not lengthen it.
 */
#include "cmd/kelvo-events/reach.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "lib/base/systext.h"
#include "lib/text/escape.h"

namespace kelvo::events {
namespace {

using Clock = std::chrono::steady_clock;

Reach missed(Reach::Kind kind, std::string detail = {}) {
  Reach r;
  r.kind = kind;
  r.detail = std::move(detail);
  return r;
}

struct Address {
  std::string host, port;
};

// As the NATS client reads a URL: an optional scheme, a user part up to the last '@', the host
// (in brackets for IPv6), an optional port; anything from a '/' on is not part of the address.
std::optional<Address> addressOf(std::string_view url) {
  if (auto sep = url.find("://"); sep != std::string_view::npos) url.remove_prefix(sep + 3);
  // The last '@', because a password may hold one itself: u:p@ss@host:4333 leaves host:4333.
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (auto slash = url.find('/'); slash != std::string_view::npos) url = url.substr(0, slash);
  Address a;
  std::string_view rest;
  // The brackets keep the colons of an IPv6 address apart from the one before the port: [::1]:4333
  // gives host ::1 and port 4333.
  if (url.starts_with('[')) {
    auto close = url.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = url.substr(1, close - 1);
    rest = url.substr(close + 1);
  } else {
    auto colon = url.rfind(':');
    a.host = url.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : url.substr(colon);
  }
  if (rest.starts_with(':')) a.port = rest.substr(1);
  // Both "host" and "host:" end up here with an empty port.
  if (a.port.empty()) a.port = "4222";
  // Only digits pass, so getaddrinfo is not asked to look up a service name.
  if (a.host.empty() || a.port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return a;
}

// Owns the descriptor and closes it at the end of its scope. It cannot be copied, since two owners
// would close the same number twice; a negative one, from a failed socket call, is left alone.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Stops at 0 because poll takes a negative timeout as "wait without end".
int msLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// 0 once connected, else the error number (ETIMEDOUT when the time ran out).
int connectWithin(int fd, const addrinfo& ai, Clock::time_point end) {
  if (connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return 0;
  // On a non-blocking socket EINPROGRESS means that the connection is still being made; any other
  // error is final.
  if (errno != EINPROGRESS) return errno;
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  int n;
  // A signal only interrupts the wait: it goes on with what is left of the time, computed anew.
  while ((n = poll(&p, 1, msLeft(end))) < 0 && errno == EINTR) {
  }
  if (n == 0) return ETIMEDOUT;
  // poll also reports the socket when the connection failed, so the real outcome has to be fetched
  // from SO_ERROR, where 0 means connected.
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// The bytes up to the first line feed, or whatever came before the time ran out or the peer
// closed.
std::string firstLine(int fd, Clock::time_point end) {
  std::string got;
  char buf[1024];
  // The size limit keeps a peer that never sends a line feed from filling the memory. It is
  // checked before each read, so the text can pass it by less than one buffer.
  while (got.find('\n') == std::string::npos && got.size() < 16384) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int n = poll(&p, 1, msLeft(end));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got.append(buf, std::size_t(r));
  }
  return got;
}

// A missing member or one of another type counts as false. FindMember needs an object, which
// fromFirstLine has checked before.
bool flag(const rapidjson::Document& d, const char* name) {
  auto it = d.FindMember(name);
  return it != d.MemberEnd() && it->value.IsBool() && it->value.GetBool();
}

std::string text(const rapidjson::Document& d, const char* name) {
  auto it = d.FindMember(name);
  return it != d.MemberEnd() && it->value.IsString() ? it->value.GetString() : "";
}

Reach fromFirstLine(const std::string& line) {
  if (line.empty()) return missed(Reach::Kind::Silent);
  if (!line.starts_with("INFO ")) {
    // Without a line feed find gives npos, and the minimum then leaves 40 characters.
    const std::string shown = line.substr(0, std::min<std::size_t>(line.find('\n'), 40));
    return missed(Reach::Kind::NotNats, QuoteMessageText(shown));
  }
  rapidjson::Document d;
  d.Parse(line.c_str() + 5, line.find('\n') - 5);
  if (d.HasParseError() || !d.IsObject())
    return missed(Reach::Kind::NotNats, "an INFO line that is not JSON");
  Reach r;
  // A server without a name of its own is named by its id, which says nothing to an operator.
  std::string name = text(d, "server_name");
  if (name == text(d, "server_id")) name.clear();
  r.info = {.name = name,
            .version = text(d, "version"),
            .jetstream = flag(d, "jetstream"),
            .tls = flag(d, "tls_required"),
            .auth = flag(d, "auth_required")};
  return r;
}

}  // namespace

Reach ReachServer(std::string_view url, std::chrono::milliseconds wait) {
  auto address = addressOf(url);
  if (!address) return missed(Reach::Kind::BadAddress);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int err = getaddrinfo(address->host.c_str(), address->port.c_str(), &hints, &found); err) {
    return missed(Reach::Kind::UnknownHost, gai_strerror(err));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  // The time starts after the name lookup and is shared by all addresses, so a name with many of
  // them does not multiply the wait.
  const auto end = Clock::now() + wait;
  // What is reported if the loop meets no address; otherwise the error of the last address tried
  // replaces it.
  int err = EHOSTUNREACH;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    Socket s(
        socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (s.fd() < 0) {
      err = errno;
      continue;
    }
    err = connectWithin(s.fd(), *ai, end);
    // The first address that connects decides, even if it then stays silent. Reading gets a full
    // wait of its own, whatever connecting has used up.
    if (err == 0) return fromFirstLine(firstLine(s.fd(), Clock::now() + wait));
  }
  if (err == ECONNREFUSED) return missed(Reach::Kind::Refused);
  if (err == ETIMEDOUT) return missed(Reach::Kind::Timeout);
  return missed(Reach::Kind::Unreachable, ErrnoText(err));
}

}  // namespace kelvo::events
