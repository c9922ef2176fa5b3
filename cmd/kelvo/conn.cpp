// The only module that talks to the NATS C client. Its header hides the streaming API unless
// asked for it.
#define NATS_HAS_STREAMING
#include "cmd/kelvo/conn.h"

#include <nats/nats.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cmd/kelvo/credentials.h"
#include "lib/log/default.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kOpenTimeoutMs = 2000;    // opening the NATS connection to one server
constexpr std::int64_t kReconnectWaitMs = 2000;  // between attempts on the same server
constexpr std::int64_t kWriteDeadlineMs = 2000;  // a stalled server must not block a publish
constexpr std::int64_t kRequestWaitMs = 2000;    // connect, subscribe, close requests
constexpr std::int64_t kPubAckWaitMs = 30000;
constexpr auto kPubAckWait = std::chrono::milliseconds(kPubAckWaitMs);
constexpr int kMaxPubAcksInflight = 16384;
constexpr int kPingIntervalSec = 5;
constexpr int kPingMaxOut = 3;
constexpr int kSubMaxInflight = 1024;
constexpr std::int64_t kSubAckWaitMs = 30000;
// How long an event is tried again through an outage, from its first attempt.
constexpr auto kSendBudget = 60s;
constexpr auto kSendPause = 250ms;

template <auto Destroy>
struct Destroyer {
  template <class T>
  void operator()(T* p) const {
    Destroy(p);
  }
};
using NatsOptions = std::unique_ptr<natsOptions, Destroyer<natsOptions_Destroy>>;
using StanOptions = std::unique_ptr<stanConnOptions, Destroyer<stanConnOptions_Destroy>>;
using StanSubOptions = std::unique_ptr<stanSubOptions, Destroyer<stanSubOptions_Destroy>>;

// The library's text of the calling thread's last failure, without its "(file:line): " origin.
std::string lastErrorText() {
  const char* raw = nats_GetLastError(nullptr);
  std::string_view text = raw != nullptr ? raw : "";
  if (text.starts_with('(')) {
    if (auto end = text.find("): "); end != std::string_view::npos) text.remove_prefix(end + 3);
  }
  return std::string(text);
}

std::string lowered(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The NATS client's own failures, in the words users of NATS know.
Failure natsFailure(natsStatus s) {
  switch (s) {
    case NATS_NO_SERVER:
      return Failure::Plain("nats: no servers available for connection");
    case NATS_CONNECTION_AUTH_FAILED:
      return Failure::Plain("nats: authorization violation");
    case NATS_CONNECTION_CLOSED:
      return Failure::Plain("nats: connection closed");
    case NATS_SECURE_CONNECTION_REQUIRED:
      return Failure::Plain("nats: secure connection required");
    case NATS_SECURE_CONNECTION_WANTED:
      return Failure::Plain("nats: secure connection not available");
    case NATS_STALE_CONNECTION:
      return Failure::Plain("nats: stale connection");
    case NATS_TIMEOUT:
      return Failure::Plain("nats: timeout");
    case NATS_INSUFFICIENT_BUFFER:
      return Failure::Plain("nats: outbound buffer limit exceeded");
    case NATS_MAX_PAYLOAD:
      return Failure::Plain("nats: maximum payload exceeded");
    case NATS_INVALID_ARG:
      return Failure::Plain(lastErrorText());  // the URL parser's own words
    default: {
      std::string text = lastErrorText();
      if (text.empty()) text = natsStatus_GetText(s);
      return Failure::Plain("nats: " + text);
    }
  }
}

// A refusal carries the streaming server's text unchanged. Newer NATS servers answer a request
// that nobody serves at once, where older ones leave it to time out: the same case for us.
Failure streamingFailure(natsStatus s, const char* timeoutText) {
  switch (s) {
    case NATS_TIMEOUT:
    case NATS_NO_RESPONDERS:
      return Failure::Plain(timeoutText);
    case NATS_CONNECTION_CLOSED:
      return Failure::Plain("stan: connection closed");
    case NATS_ERR:
      return Failure::Plain(lastErrorText());
    default:
      return natsFailure(s);
  }
}

Failure connectFailure(natsStatus s) {
  return streamingFailure(s, "stan: connect request timeout");
}

Failure subCloseFailure(natsStatus s) {
  if (s == NATS_NO_SERVER_SUPPORT) return Failure::Plain("stan: not supported by server");
  return streamingFailure(s, "stan: close request timeout");
}

// Statuses of a publication that a short outage explains, so that trying again can help.
bool outage(natsStatus s) {
  switch (s) {
    case NATS_TIMEOUT:
    case NATS_CONNECTION_CLOSED:
    case NATS_INSUFFICIENT_BUFFER:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_IO_ERROR:
    case NATS_STALE_CONNECTION:
    case NATS_NOT_YET_CONNECTED:
      return true;
    default:
      return false;
  }
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The library neither splits a list nor tolerates blank pieces in one.
std::vector<std::string> serverURLs(std::string_view url) {
  std::vector<std::string> pieces;
  while (true) {
    auto comma = url.find(',');
    if (auto piece = trimmed(url.substr(0, comma)); !piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    url.remove_prefix(comma + 1);
  }
  return pieces;
}

bool wantsTLS(const std::vector<std::string>& urls) {
  return std::ranges::any_of(urls, [](const std::string& u) {
    auto sep = u.find("://");
    return sep != std::string::npos && lowered(u.substr(0, sep)) == "tls";
  });
}

// Does nothing: a lost streaming connection is noticed when the next publication fails. The
// library's default handler would print to stderr, and without one it crashes.
void onConnectionLost(stanConnection*, const char*, void*) {}

std::optional<Failure> check(natsStatus s) {
  if (s == NATS_OK) return std::nullopt;
  return natsFailure(s);
}

std::expected<NatsOptions, Failure> natsOptionsFor(const std::vector<std::string>& urls) {
  natsOptions* raw = nullptr;
  if (auto f = check(natsOptions_Create(&raw))) return std::unexpected(*f);
  NatsOptions opts(raw);
  std::vector<const char*> servers;
  for (const auto& u : urls) servers.push_back(u.c_str());
  natsStatus s = NATS_OK;
  if (!servers.empty()) s = natsOptions_SetServers(raw, servers.data(), int(servers.size()));
  if (s == NATS_OK && wantsTLS(urls)) s = natsOptions_SetSecure(raw, true);
  if (s == NATS_OK) s = natsOptions_SetTimeout(raw, kOpenTimeoutMs);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(raw, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(raw, kReconnectWaitMs);
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(raw, 0);
  if (s == NATS_OK) s = natsOptions_SetWriteDeadline(raw, kWriteDeadlineMs);
  // Otherwise an environment variable could make all subscriptions share one thread.
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(raw, false);
  if (s != NATS_OK) return std::unexpected(connectFailure(s));
  if (auto applied = ApplyCredentials(raw, urls, ProcessEnvironment()); !applied)
    return std::unexpected(applied.error());
  return opts;
}

std::expected<StanOptions, Failure> stanOptionsFor(natsOptions* nats) {
  stanConnOptions* raw = nullptr;
  if (auto f = check(stanConnOptions_Create(&raw))) return std::unexpected(*f);
  StanOptions opts(raw);
  // The NATS options are copied here, so they must be complete by now.
  natsStatus s = stanConnOptions_SetNATSOptions(raw, nats);
  if (s == NATS_OK) s = stanConnOptions_SetConnectionWait(raw, kRequestWaitMs);
  if (s == NATS_OK) s = stanConnOptions_SetPubAckWait(raw, kPubAckWaitMs);
  if (s == NATS_OK) s = stanConnOptions_SetMaxPubAcksInflight(raw, kMaxPubAcksInflight, 1.0f);
  if (s == NATS_OK) s = stanConnOptions_SetPings(raw, kPingIntervalSec, kPingMaxOut);
  if (s == NATS_OK) s = stanConnOptions_SetConnectionLostHandler(raw, onConnectionLost, nullptr);
  if (s != NATS_OK) return std::unexpected(natsFailure(s));
  return opts;
}

std::string connectedURL(stanConnection* sc) {
  natsConnection* nc = nullptr;
  if (stanConnection_GetNATSConnection(sc, &nc) != NATS_OK) return {};
  char buf[1024] = {};
  std::string url;
  if (natsConnection_GetConnectedUrl(nc, buf, sizeof buf) == NATS_OK) url = buf;
  stanConnection_ReleaseNATSConnection(sc);
  return url;
}

// What a subscription's delivery thread needs; freed once the library is done with it.
struct Delivery {
  MessageHandler handler;
};

void onMessage(stanConnection*, stanSubscription*, const char* channel, stanMsg* msg,
               void* closure) {
  Message m{
      .Sequence = stanMsg_GetSequence(msg),
      .Subject = channel != nullptr ? channel : "",
      .Data = std::string(stanMsg_GetData(msg), std::size_t(stanMsg_GetDataLength(msg))),
      .Timestamp = stanMsg_GetTimestamp(msg),
      .Redelivered = stanMsg_IsRedelivered(msg),
  };
  stanMsg_Destroy(msg);
  static_cast<Delivery*>(closure)->handler(m);
}

void onDeliveryComplete(void* closure) {
  delete static_cast<Delivery*>(closure);
}

// One publication's outcome, handed over by the library's acknowledgement handler. The library
// calls the handler exactly once for every publication it took: on the acknowledgement, at the
// end of its own ack wait, or when the connection closes. Send may stop waiting earlier, so the
// state is shared with the handler.
struct PubAck {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string error;  // empty: acknowledged
};

void onPubAck(const char*, const char* error, void* closure) {
  auto* held = static_cast<std::shared_ptr<PubAck>*>(closure);
  const std::shared_ptr<PubAck> ack = *held;
  delete held;
  {
    std::lock_guard lock(ack->mu);
    ack->done = true;
    if (error != nullptr) ack->error = error;
  }
  ack->cv.notify_all();
}

struct PublishResult {
  natsStatus status;
  std::string refusal;  // the server's text, for NATS_ERR
};

// Publishes and waits at most `wait` for the acknowledgement, so that the time an event is
// tried for is bounded by Send's budget rather than by the library's ack wait.
PublishResult publishAndWait(stanConnection* sc, const std::string& subject,
                             const std::string& bytes, std::chrono::steady_clock::duration wait) {
  auto ack = std::make_shared<PubAck>();
  auto* held = new std::shared_ptr<PubAck>(ack);
  natsStatus s = stanConnection_PublishAsync(sc, subject.c_str(), bytes.data(), int(bytes.size()),
                                             onPubAck, held);
  if (s != NATS_OK) {
    delete held;  // not taken: the handler is never called
    return {s, {}};
  }
  std::unique_lock lock(ack->mu);
  if (!ack->cv.wait_for(lock, wait, [&] { return ack->done; })) return {NATS_TIMEOUT, {}};
  if (ack->error.empty()) return {NATS_OK, {}};
  // The library's own texts carry no prefix; a refusal is the server's text.
  if (ack->error == "publish ack timeout") return {NATS_TIMEOUT, {}};
  if (ack->error == natsStatus_GetText(NATS_CONNECTION_CLOSED)) return {NATS_CONNECTION_CLOSED, {}};
  return {NATS_ERR, ack->error};
}

}  // namespace

// The library takes the user part up to the last '@' and keeps a password's '/' and '@' as they
// are, and the URL it reports has no path; so everything up to the last '@' goes.
std::string withoutUserInfo(std::string_view url) {
  auto sep = url.find("://");
  auto hostStart = sep == std::string_view::npos ? 0 : sep + 3;
  auto at = url.rfind('@');
  if (at == std::string_view::npos || at < hostStart) return std::string(url);
  std::string out(url.substr(0, hostStart));
  out += url.substr(at + 1);
  return out;
}

struct Subscription::Impl {
  stanSubscription* sub = nullptr;
  bool closed = false;
};

Subscription::Subscription(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Subscription::~Subscription() {
  Close();
  stanSubscription_Destroy(impl_->sub);
}

std::optional<Failure> Subscription::Close() {
  if (impl_->closed) return std::nullopt;
  impl_->closed = true;
  natsStatus s = stanSubscription_Close(impl_->sub);
  if (s == NATS_OK) return std::nullopt;
  return subCloseFailure(s);
}

struct Conn::Impl {
  std::string clusterID;
  std::string clientId;
  NatsOptions natsOpts;
  StanOptions stanOpts;
  stanConnection* current = nullptr;
  // Sessions lost and replaced while sending; destroyed last, since subscriptions made through
  // them still point into them.
  std::vector<stanConnection*> retired;
  bool closed = false;

  natsStatus open(stanConnection** sc) {
    return stanConnection_Connect(sc, clusterID.c_str(), clientId.c_str(), stanOpts.get());
  }

  // A session the library closed after its pings went unanswered is opened again under the
  // same client id; the server then replaces the old one.
  bool reopen() {
    stanConnection* fresh = nullptr;
    if (open(&fresh) != NATS_OK) return false;
    retired.push_back(current);
    current = fresh;
    return true;
  }

  ~Impl() {
    if (current != nullptr) stanConnection_Destroy(current);
    for (auto* sc : retired) stanConnection_Destroy(sc);
  }
};

Conn::Conn(std::unique_ptr<Impl> impl, std::string subject)
    : impl_(std::move(impl)), Subject(std::move(subject)) {}

Conn::~Conn() {
  Close();
}

std::optional<Failure> Conn::Send(const Event& message) {
  auto bytes = Encode(message);
  if (!bytes) return bytes.error();
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kSendBudget;
  while (true) {
    const auto left = deadline - Clock::now();
    const PublishResult r = impl_->closed
                                ? PublishResult{NATS_CONNECTION_CLOSED, {}}
                                : publishAndWait(impl_->current, Subject, *bytes,
                                                 std::min<Clock::duration>(kPubAckWait, left));
    if (r.status == NATS_OK) return std::nullopt;
    Failure failure = r.status == NATS_ERR
                          ? Failure::Plain(r.refusal)
                          : streamingFailure(r.status, "stan: publish ack timeout");
    const auto now = Clock::now();
    if (impl_->closed || !outage(r.status) || now >= deadline) return failure;
    // An unanswered publication has waited long enough already; anything else is tried again
    // after a pause, so that a server that is down is not hammered.
    if (r.status == NATS_TIMEOUT || (r.status == NATS_CONNECTION_CLOSED && impl_->reopen())) {
      continue;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(kSendPause, deadline - now));
  }
}

std::expected<std::unique_ptr<Subscription>, Failure> Conn::Subscribe(
    const std::string& channel, MessageHandler handler, const SubscriptionOptions& opts) {
  if (impl_->closed) return std::unexpected(Failure::Plain("stan: connection closed"));
  stanSubOptions* raw = nullptr;
  if (auto f = check(stanSubOptions_Create(&raw))) return std::unexpected(*f);
  StanSubOptions subOpts(raw);
  natsStatus s = stanSubOptions_SetDurableName(raw, opts.DurableName.c_str());
  if (s == NATS_OK) s = stanSubOptions_SetMaxInflight(raw, kSubMaxInflight);
  if (s == NATS_OK) s = stanSubOptions_SetAckWait(raw, kSubAckWaitMs);
  if (s != NATS_OK) return std::unexpected(natsFailure(s));

  auto* delivery = new Delivery{std::move(handler)};
  stanSubscription* sub = nullptr;
  s = stanConnection_Subscribe(&sub, impl_->current, channel.c_str(), onMessage, delivery, raw);
  if (s != NATS_OK) {
    delete delivery;
    return std::unexpected(streamingFailure(s, "stan: subscribe request timeout"));
  }
  // The handler can still run after the close returns; without the callback the few bytes of
  // the delivery are left to the process's end rather than freed under a running handler.
  stanSubscription_SetOnCompleteCB(sub, onDeliveryComplete, delivery);
  return std::make_unique<Subscription>(std::make_unique<Subscription::Impl>(sub));
}

std::optional<Failure> Conn::Close() {
  if (impl_->closed) return std::nullopt;
  impl_->closed = true;
  natsStatus s = stanConnection_Close(impl_->current);
  if (s == NATS_OK) return std::nullopt;
  return streamingFailure(s, "stan: close request timeout");
}

std::expected<std::unique_ptr<Conn>, Failure> NewConn(std::string_view clusterID,
                                                      std::string_view clientId,
                                                      std::string_view url, std::string subject) {
  auto natsOpts = natsOptionsFor(serverURLs(url));
  if (!natsOpts) return std::unexpected(natsOpts.error());
  auto stanOpts = stanOptionsFor(natsOpts->get());
  if (!stanOpts) return std::unexpected(stanOpts.error());
  auto impl = std::make_unique<Conn::Impl>();
  impl->clusterID = clusterID;
  impl->clientId = clientId;
  impl->natsOpts = std::move(*natsOpts);
  impl->stanOpts = std::move(*stanOpts);
  if (natsStatus s = impl->open(&impl->current); s != NATS_OK) {
    impl->current = nullptr;
    return std::unexpected(connectFailure(s));
  }
  log::Debugf("connected to %s as %s", withoutUserInfo(connectedURL(impl->current)),
              impl->clientId);
  return std::make_unique<Conn>(std::move(impl), std::move(subject));
}

}  // namespace kelvo
