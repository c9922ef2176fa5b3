// Its header hides the streaming API of the NATS client unless asked for it.
#define NATS_HAS_STREAMING
#include "cmd/kelvo/stan_conn.h"

#include <nats/nats.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "cmd/kelvo/nats_handle.h"
#include "cmd/kelvo/nats_options.h"
#include "cmd/kelvo/nats_status.h"
#include "cmd/kelvo/servers.h"
#include "lib/log/default.h"

namespace kelvo {
namespace {

constexpr std::int64_t kRequestWaitMs = 2000;  // connect, subscribe, close requests
constexpr int kMaxPubAcksInflight = 16384;
constexpr int kPingIntervalSec = 5;
constexpr int kPingMaxOut = 3;
constexpr int kSubMaxInflight = 1024;
constexpr std::int64_t kSubAckWaitMs = 30000;

using StanOptions = std::unique_ptr<stanConnOptions, Destroyer<stanConnOptions_Destroy>>;
using StanSubOptions = std::unique_ptr<stanSubOptions, Destroyer<stanSubOptions_Destroy>>;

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

// Does nothing: a lost streaming connection is noticed when the next publication fails. The
// library's default handler would print to stderr, and without one it crashes.
void onConnectionLost(stanConnection*, const char*, void*) {}

std::expected<StanOptions, Failure> stanOptionsFor(natsOptions* nats) {
  stanConnOptions* raw = nullptr;
  if (natsStatus s = stanConnOptions_Create(&raw); s != NATS_OK) {
    return std::unexpected(natsFailure(s));
  }
  StanOptions opts(raw);
  const auto pubAckWaitMs = std::chrono::milliseconds(kPubAckWait).count();
  // The NATS options are copied here, so they must be complete by now.
  natsStatus s = stanConnOptions_SetNATSOptions(raw, nats);
  if (s == NATS_OK) s = stanConnOptions_SetConnectionWait(raw, kRequestWaitMs);
  if (s == NATS_OK) s = stanConnOptions_SetPubAckWait(raw, pubAckWaitMs);
  if (s == NATS_OK) s = stanConnOptions_SetMaxPubAcksInflight(raw, kMaxPubAcksInflight, 1.0f);
  if (s == NATS_OK) s = stanConnOptions_SetPings(raw, kPingIntervalSec, kPingMaxOut);
  if (s == NATS_OK) s = stanConnOptions_SetConnectionLostHandler(raw, onConnectionLost, nullptr);
  if (s != NATS_OK) return std::unexpected(natsFailure(s));
  return opts;
}

std::string sessionURL(stanConnection* sc) {
  natsConnection* nc = nullptr;
  if (stanConnection_GetNATSConnection(sc, &nc) != NATS_OK) return {};
  std::string url = connectedURL(nc);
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
                             const std::string& bytes, Clock::duration wait) {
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

class StreamingSubscription final : public Subscription {
 public:
  explicit StreamingSubscription(stanSubscription* sub) : sub_(sub) {}
  ~StreamingSubscription() override {
    Close();
    stanSubscription_Destroy(sub_);
  }

  std::optional<Failure> Close() override {
    if (closed_) return std::nullopt;
    closed_ = true;
    natsStatus s = stanSubscription_Close(sub_);
    if (s == NATS_OK) return std::nullopt;
    return subCloseFailure(s);
  }

 private:
  stanSubscription* sub_;
  bool closed_ = false;
};

class StreamingConn final : public Conn {
 public:
  StreamingConn(const ConnSettings& settings, NatsOptions natsOpts, StanOptions stanOpts)
      : Conn(settings.subject),
        clusterID_(settings.clusterID),
        clientId_(settings.clientId),
        natsOpts_(std::move(natsOpts)),
        stanOpts_(std::move(stanOpts)) {}

  ~StreamingConn() override {
    Close();
    if (current_ != nullptr) stanConnection_Destroy(current_);
    for (auto* sc : retired_) stanConnection_Destroy(sc);
  }

  natsStatus Open() {
    natsStatus s = open(&current_);
    if (s != NATS_OK) current_ = nullptr;
    return s;
  }
  stanConnection* Session() const { return current_; }

  std::expected<std::unique_ptr<Subscription>, Failure> Subscribe(
      const std::string& channel, MessageHandler handler, const SubscriptionOptions& opts) override;
  std::optional<Failure> Close() override;

 protected:
  Attempt publish(const Outgoing& event, Clock::duration left) override;

 private:
  natsStatus open(stanConnection** sc) {
    return stanConnection_Connect(sc, clusterID_.c_str(), clientId_.c_str(), stanOpts_.get());
  }

  // A session the library closed after its pings went unanswered is opened again under the
  // same client id; the server then replaces the old one.
  bool reopen() {
    stanConnection* fresh = nullptr;
    if (open(&fresh) != NATS_OK) return false;
    retired_.push_back(current_);
    current_ = fresh;
    return true;
  }

  std::string clusterID_;
  std::string clientId_;
  NatsOptions natsOpts_;
  StanOptions stanOpts_;
  stanConnection* current_ = nullptr;
  // Sessions lost and replaced while sending; destroyed last, since subscriptions made through
  // them still point into them.
  std::vector<stanConnection*> retired_;
  bool closed_ = false;
};

Attempt StreamingConn::publish(const Outgoing& event, Clock::duration left) {
  using Next = Attempt::Next;
  if (closed_) return {Next::GiveUp, Failure::Plain("stan: connection closed")};
  const PublishResult r =
      publishAndWait(current_, Subject, event.bytes, std::min<Clock::duration>(kPubAckWait, left));
  if (r.status == NATS_OK) return {Next::Stored, std::nullopt};
  Failure failure = r.status == NATS_ERR ? Failure::Plain(r.refusal)
                                         : streamingFailure(r.status, "stan: publish ack timeout");
  if (!outage(r.status)) return {Next::GiveUp, failure};
  // An unanswered publication has waited long enough already.
  if (r.status == NATS_TIMEOUT || (r.status == NATS_CONNECTION_CLOSED && reopen())) {
    return {Next::Again, failure};
  }
  return {Next::Pause, failure};
}

std::expected<std::unique_ptr<Subscription>, Failure> StreamingConn::Subscribe(
    const std::string& channel, MessageHandler handler, const SubscriptionOptions& opts) {
  if (closed_) return std::unexpected(Failure::Plain("stan: connection closed"));
  stanSubOptions* raw = nullptr;
  if (natsStatus s = stanSubOptions_Create(&raw); s != NATS_OK) {
    return std::unexpected(natsFailure(s));
  }
  StanSubOptions subOpts(raw);
  natsStatus s = stanSubOptions_SetDurableName(raw, opts.DurableName.c_str());
  if (s == NATS_OK) s = stanSubOptions_SetMaxInflight(raw, kSubMaxInflight);
  if (s == NATS_OK) s = stanSubOptions_SetAckWait(raw, kSubAckWaitMs);
  if (s != NATS_OK) return std::unexpected(natsFailure(s));

  auto* delivery = new Delivery{std::move(handler)};
  stanSubscription* sub = nullptr;
  s = stanConnection_Subscribe(&sub, current_, channel.c_str(), onMessage, delivery, raw);
  if (s != NATS_OK) {
    delete delivery;
    return std::unexpected(streamingFailure(s, "stan: subscribe request timeout"));
  }
  // The handler can still run after the close returns; without the callback the few bytes of
  // the delivery are left to the process's end rather than freed under a running handler.
  stanSubscription_SetOnCompleteCB(sub, onDeliveryComplete, delivery);
  return std::make_unique<StreamingSubscription>(sub);
}

std::optional<Failure> StreamingConn::Close() {
  if (closed_ || current_ == nullptr) return std::nullopt;
  closed_ = true;
  natsStatus s = stanConnection_Close(current_);
  if (s == NATS_OK) return std::nullopt;
  return streamingFailure(s, "stan: close request timeout");
}

}  // namespace

std::expected<std::unique_ptr<Conn>, Failure> NewStreamingConn(const ConnSettings& settings) {
  auto natsOpts = natsOptionsFor(serverURLs(settings.url));
  if (!natsOpts) return std::unexpected(natsOpts.error());
  auto stanOpts = stanOptionsFor(natsOpts->get());
  if (!stanOpts) return std::unexpected(stanOpts.error());
  auto conn = std::make_unique<StreamingConn>(settings, std::move(*natsOpts), std::move(*stanOpts));
  if (natsStatus s = conn->Open(); s != NATS_OK) return std::unexpected(connectFailure(s));
  log::Debugf("connected to %s as %s", sessionURL(conn->Session()), settings.clientId);
  return conn;
}

}  // namespace kelvo
