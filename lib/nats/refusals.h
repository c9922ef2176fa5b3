// What the server refuses on a connection outside any call: a subject the user may not publish
// on or subscribe to. The server says so in an asynchronous error, and the call that needed the
// permission only sees no answer ("nats: timeout" after seconds, or nothing at all for an
// acknowledgement), so these refusals are shown as they come.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kelvo {

// Installs on opts the handler that logs each refusal at WARNING, e.g.
// `the server refused a permission: Permissions Violation for Publish to "$JS.API.STREAM.NAMES"`.
[[nodiscard]] natsStatus ReportRefusals(natsOptions* opts);

// Receives, on the library's thread, the text of each error that a server reports on a live
// connection made from options of NatsOptionsFor (a permission it refused, say), for a
// diagnosis; kelvo's calls see such a refusal only as a timeout. Null, the default, lets the
// library keep them to itself. Set before the first connection.
using ServerErrorObserver = void (*)(const std::string& text);
void ObserveServerErrors(ServerErrorObserver observer);

// A connection whose requests cannot succeed once the server refused one of the subjects they
// need: the JetStream API, the connection's own inbox (where every answer arrives), or the
// reporting subject. While a watch lives, such a refusal closes the connection, so that a
// waiting request or publication ends at once instead of timing out, and the watch keeps the
// refusal's text.
class RefusalWatch {
 public:
  RefusalWatch(natsConnection* nc, std::string inboxPrefix, std::string subject);
  ~RefusalWatch();
  RefusalWatch(const RefusalWatch&) = delete;
  RefusalWatch& operator=(const RefusalWatch&) = delete;

  // The server's text of the refusal that closed the connection, if one did.
  std::optional<std::string> Refusal() const;

  // Called by the handler with the server's text; true when the connection is to be closed.
  bool Ends(std::string_view refusal);

  // A subject that a user may lack the permission for without harm (the request of one that
  // only saves work on the server, or the inbox of its answer): while it is expected, a refusal
  // to publish or subscribe on it is kept for Refused, neither logged nor ending the connection.
  // Expect and Unexpect come in pairs; several may overlap.
  void Expect(const std::string& subject);
  void Unexpect(const std::string& subject);
  bool Refused(const std::string& subject) const;
  // Called by the handler first; true when the refusal is an expected one's, or names a request
  // that was expected before: the library keeps only the connection's last error text, so the
  // handler of one refusal can read the text of a later one, and a refusal that comes at once
  // after another can be read under the other's text.
  bool Tolerates(std::string_view refusal);
  // How many refusals were tolerated so far. A rise that Refused does not account for may be
  // the refusal of a subject whose own text was lost.
  std::uint64_t Tolerations() const;

 private:
  natsConnection* nc_;
  std::string inboxPrefix_;
  std::string subject_;  // empty for a connection that publishes nothing
  mutable std::mutex mu_;
  std::optional<std::string> refusal_;
  std::multiset<std::string> expected_;
  std::set<std::string> refusedExpected_;
  std::set<std::string> expectedRequests_;  // every API request expected so far
  std::uint64_t tolerated_ = 0;
};

}  // namespace kelvo
