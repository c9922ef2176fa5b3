// Its header hides the streaming API of the NATS client unless asked for it.
#define NATS_HAS_STREAMING
#include "lib/transport/stan_conn.h"

#include <nats/nats.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "lib/log/default.h"
#include "lib/nats/credentials.h"
#include "lib/nats/nats_options.h"
#include "lib/nats/nats_status.h"
#include "lib/text/server_list.h"
#include "lib/text/split.h"
#include "lib/transport/stan_keeper.h"
#include "lib/transport/stan_publication.h"
#include "lib/transport/streaming.h"

namespace kelvo {
namespace {

constexpr std::int64_t kRequestWaitMs = 2000;  // connect, subscribe, close requests
constexpr int kMaxPubAcksInflight = 16384;
constexpr int kPingIntervalSec = 5;
constexpr int kPingMaxOut = 3;
constexpr int kSubMaxInflight = 1024;
constexpr std::int64_t kSubAckWaitMs = 30000;
// The library's delivery threads that a run's subscriptions share (ConnSettings.sharedDelivery).
constexpr int kDeliveryThreads = 4;

Failure connectFailure(natsStatus s) {
  return StreamingFailure(s, "stan: connect request timeout");
}

Failure subCloseFailure(natsStatus s) {
  if (s == NATS_NO_SERVER_SUPPORT) return Failure::Plain("stan: not supported by server");
  return StreamingFailure(s, "stan: close request timeout");
}

// Set before the session is opened: the library calls it from its own thread once it has closed
// a session whose pings went unanswered. Without one the library crashes.
using LostHandler = void (*)(stanConnection*, const char*, void*);

std::expected<StanOptions, Failure> stanOptionsFor(natsOptions* nats, LostHandler onLost,
                                                   void* closure) {
  stanConnOptions* raw = nullptr;
  if (natsStatus s = stanConnOptions_Create(&raw); s != NATS_OK) {
    return std::unexpected(NatsFailure(s));
  }
  StanOptions opts(raw);
  // The library keeps a publication for the whole budget, so that a stalled server's late
  // acknowledgement still counts and the event is not sent twice on a live session.
  const auto pubAckWaitMs = std::chrono::milliseconds(kSendBudget).count();
  // The NATS options are copied here, so they must be complete by now.
  natsStatus s = stanConnOptions_SetNATSOptions(raw, nats);
  if (s == NATS_OK) s = stanConnOptions_SetConnectionWait(raw, kRequestWaitMs);
  if (s == NATS_OK) s = stanConnOptions_SetPubAckWait(raw, pubAckWaitMs);
  if (s == NATS_OK) s = stanConnOptions_SetMaxPubAcksInflight(raw, kMaxPubAcksInflight, 1.0f);
  if (s == NATS_OK) s = stanConnOptions_SetPings(raw, kPingIntervalSec, kPingMaxOut);
  if (s == NATS_OK) s = stanConnOptions_SetConnectionLostHandler(raw, onLost, closure);
  if (s != NATS_OK) return std::unexpected(NatsFailure(s));
  return opts;
}

std::string sessionURL(stanConnection* sc) {
  natsConnection* nc = nullptr;
  if (stanConnection_GetNATSConnection(sc, &nc) != NATS_OK) return {};
  std::string url = ConnectedURL(nc);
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

// The server's refusal of a client it does not know: it lost the session (a restart, or a
// session it dropped), so the session can be opened again.
bool unknownClient(const std::string& refusal) {
  return refusal == "stan: invalid publish request" || refusal == "stan: unknown clientID";
}

// A subscription and how to open it again on each new session: a gate's, or a watch's (one
// without a durable name). Shared with the session keeper.
struct ReopenableSubscription {
  std::string channel;
  std::string durable;
  From start = From::New;  // where a subscription without a durable begins
  // Where a durable made for the first time begins: this long ago, or (zero) at new messages.
  std::chrono::milliseconds durableStartAgo{0};
  MessageHandler handler;
  std::mutex mu;
  // Those of sessions that were replaced, then the current one's: their handles outlive the
  // sessions' closes, so they are only destroyed with the subscription.
  std::vector<StanSubscription> lost;
  StanSubscription sub;
  bool closed = false;
};

// Subscribes on session sc, in place of the subscription of the session before.
std::expected<void, Failure> subscribe(stanConnection* sc, ReopenableSubscription& reopenable) {
  auto failure = [](natsStatus s) {
    return std::unexpected(StreamingFailure(s, "stan: subscribe request timeout"));
  };
  stanSubOptions* raw = nullptr;
  if (natsStatus s = stanSubOptions_Create(&raw); s != NATS_OK) return failure(s);
  StanSubOptions subOpts(raw);
  natsStatus s = NATS_OK;
  if (!reopenable.durable.empty()) {
    s = stanSubOptions_SetDurableName(raw, reopenable.durable.c_str());
  }
  // The server takes the start position only for a durable it does not hold yet.
  if (s == NATS_OK && !reopenable.durable.empty() && reopenable.durableStartAgo.count() > 0) {
    s = stanSubOptions_StartAtTimeDelta(raw, reopenable.durableStartAgo.count());
  }
  if (s == NATS_OK && reopenable.start == From::All) s = stanSubOptions_DeliverAllAvailable(raw);
  if (s == NATS_OK && reopenable.start == From::Last) {
    s = stanSubOptions_StartWithLastReceived(raw);
  }
  if (s == NATS_OK) s = stanSubOptions_SetMaxInflight(raw, kSubMaxInflight);
  if (s == NATS_OK) s = stanSubOptions_SetAckWait(raw, kSubAckWaitMs);
  if (s != NATS_OK) return failure(s);
  auto* delivery = new Delivery{reopenable.handler};
  stanSubscription* sub = nullptr;
  s = stanConnection_Subscribe(&sub, sc, reopenable.channel.c_str(), onMessage, delivery, raw);
  if (s != NATS_OK) {
    delete delivery;
    return failure(s);
  }
  // The handler can still run after the close returns; without the callback the few bytes of
  // the delivery are left to the process's end rather than freed under a running handler.
  stanSubscription_SetOnCompleteCB(sub, onDeliveryComplete, delivery);
  if (reopenable.sub) reopenable.lost.push_back(std::move(reopenable.sub));
  reopenable.sub.reset(sub);
  return {};
}

class StreamingSubscription final : public Subscription {
 public:
  explicit StreamingSubscription(std::shared_ptr<ReopenableSubscription> reopenable)
      : reopenable_(std::move(reopenable)) {}
  ~StreamingSubscription() override { IgnoreError(Close()); }

  [[nodiscard]] std::expected<void, Failure> Close() override {
    std::lock_guard lock(reopenable_->mu);
    if (reopenable_->closed) return {};
    reopenable_->closed = true;
    natsStatus s = stanSubscription_Close(reopenable_->sub.get());
    if (s == NATS_OK) return {};
    return std::unexpected(subCloseFailure(s));
  }

 private:
  std::shared_ptr<ReopenableSubscription> reopenable_;
};

class StreamingConn final : public Conn {
 public:
  StreamingConn(const ConnSettings& settings, NatsOptions natsOpts)
      : Conn(settings.subject),
        clusterID_(settings.clusterID),
        clientId_(settings.clientId),
        natsOpts_(std::move(natsOpts)) {}
  ~StreamingConn() override { IgnoreError(Close()); }

  // Opens the first session; the keeper that opens it again starts when it is first lost.
  [[nodiscard]] std::expected<void, Failure> Open();
  std::string URL() {
    std::lock_guard lock(sessionMu_);
    return sessionURL(current_.get());
  }

  [[nodiscard]] std::expected<std::unique_ptr<Subscription>, Failure> Subscribe(
      const std::string& channel, MessageHandler handler, const SubscriptionOptions& opts) override;
  [[nodiscard]] std::expected<std::unique_ptr<Subscription>, Failure> Watch(
      const std::string& channel, MessageHandler handler, From from) override;
  [[nodiscard]] std::expected<void, Failure> Close() override;

 protected:
  Attempt publish(const Outgoing& event, Clock::duration left) override;

 private:
  static void onLost(stanConnection* sc, const char* why, void* closure) {
    static_cast<StreamingConn*>(closure)->keeper_.Lost(sc, why != nullptr ? why : "");
  }
  static void onReconnected(natsConnection*, void* closure) {
    static_cast<StreamingConn*>(closure)->publication_.Reconnected();
  }
  // The keeper's work for a session the library closed after its pings went unanswered.
  void reopen(stanConnection* lost, const std::string& why);

  stanConnection* session() {
    std::lock_guard lock(sessionMu_);
    return current_.get();
  }
  // Opens a new session under the same client id in place of `lost`, which the server no longer
  // knows; true when the current session is another one by now (also when someone else
  // replaced it first).
  bool replace(stanConnection* lost);
  [[nodiscard]] std::expected<Session, Failure> connectSession();
  Attempt outcome(stanConnection* sc, const PublishResult& r);
  // Subscribes on the current session and hands the subscription to the session keeper.
  std::expected<std::unique_ptr<Subscription>, Failure> open(
      std::shared_ptr<ReopenableSubscription> reopenable);

  std::string clusterID_;
  std::string clientId_;
  NatsOptions natsOpts_;
  StanOptions stanOpts_;
  bool closed_ = false;

  std::mutex sessionMu_;  // the sessions and the subscriptions
  // Sessions lost and replaced: destroyed after the current one, since subscriptions made
  // through them still point into them.
  std::vector<Session> retired_;
  Session current_;
  std::vector<std::weak_ptr<ReopenableSubscription>> subscriptions_;

  PublicationInFlight publication_;
  // Last, so that its thread, which works on the members above, ends first.
  SessionKeeper keeper_{
      [this](stanConnection* lost, const std::string& why) { reopen(lost, why); }};
};

std::expected<Session, Failure> StreamingConn::connectSession() {
  stanConnection* raw = nullptr;
  natsStatus s = ConnectRetryingAuthRefusal([&] {
    return stanConnection_Connect(&raw, clusterID_.c_str(), clientId_.c_str(), stanOpts_.get());
  });
  if (s != NATS_OK) return std::unexpected(connectFailure(s));
  return Session(raw);
}

std::expected<void, Failure> StreamingConn::Open() {
  if (natsStatus s = natsOptions_SetReconnectedCB(natsOpts_.get(), onReconnected, this);
      s != NATS_OK) {
    return std::unexpected(NatsFailure(s));
  }
  auto stanOpts = stanOptionsFor(natsOpts_.get(), onLost, this);
  if (!stanOpts) return std::unexpected(stanOpts.error());
  stanOpts_ = std::move(*stanOpts);
  auto session = connectSession();
  if (!session) return std::unexpected(session.error());
  current_ = std::move(*session);
  return {};
}

bool StreamingConn::replace(stanConnection* lost) {
  std::lock_guard lock(sessionMu_);
  if (current_.get() != lost) return true;
  auto fresh = connectSession();
  if (!fresh) return false;
  retired_.push_back(std::move(current_));
  current_ = std::move(*fresh);
  return true;
}

// A session lost is opened again under the same client id, and every open gate subscribes again
// with its durable name, so that a gate waiting through a server restart can still open.
void StreamingConn::reopen(stanConnection* lost, const std::string& why) {
  constexpr auto kRetry = std::chrono::seconds(1);
  if (lost != session()) return;  // one replaced already
  std::vector<std::shared_ptr<ReopenableSubscription>> pending;
  {
    std::lock_guard lock(sessionMu_);
    for (auto& weak : subscriptions_) {
      auto reopenable = weak.lock();
      if (!reopenable) continue;
      std::lock_guard subLock(reopenable->mu);
      if (!reopenable->closed) pending.push_back(std::move(reopenable));
    }
  }
  // Without a gate, the next publication finds the new session and nobody waits meanwhile.
  const bool waiting = !pending.empty();
  if (waiting) {
    log::Warningf("lost the streaming session: %s; opening it again", why);
  } else {
    log::Debugf("lost the streaming session: %s; opening it again", why);
  }
  while (!replace(lost)) {
    if (keeper_.Stopping(kRetry)) return;
  }
  std::vector<std::string> channels;
  while (!pending.empty()) {
    {
      std::lock_guard lock(sessionMu_);
      std::erase_if(pending, [&](const std::shared_ptr<ReopenableSubscription>& reopenable) {
        std::lock_guard subLock(reopenable->mu);
        if (reopenable->closed) return true;
        if (!subscribe(current_.get(), *reopenable)) return false;
        channels.push_back(reopenable->channel);
        return true;
      });
    }
    if (!pending.empty() && keeper_.Stopping(kRetry)) return;
  }
  if (waiting) {
    log::Infof("streaming session open again; subscribed again to %s", text::Join(channels, ", "));
  } else {
    log::Debug("streaming session open again");
  }
}

Attempt StreamingConn::outcome(stanConnection* sc, const PublishResult& r) {
  using Next = Attempt::Next;
  if (r.status == NATS_OK) return {Next::Stored, std::nullopt};
  Failure failure = r.status == NATS_ERR ? Failure::Plain(r.refusal)
                                         : StreamingFailure(r.status, "stan: publish ack timeout");
  const bool sessionGone =
      r.status == NATS_CONNECTION_CLOSED || (r.status == NATS_ERR && unknownClient(r.refusal));
  if (sessionGone) return {replace(sc) ? Next::Again : Next::Pause, failure};
  if (!IsOutage(r.status)) return {Next::GiveUp, failure};
  // An unanswered publication has waited long enough already.
  return {r.status == NATS_TIMEOUT ? Next::Again : Next::Pause, failure};
}

Attempt StreamingConn::publish(const Outgoing& event, Clock::duration left) {
  using Next = Attempt::Next;
  if (closed_) return {Next::GiveUp, Failure::Plain("stan: connection closed")};
  stanConnection* sc = session();
  const PublishResult r =
      publication_.Try(sc, Subject, event, std::min<Clock::duration>(kPubAckWait, left));
  if (r.pending) return {Next::Again, Failure::Plain("stan: publish ack timeout")};
  return outcome(sc, r);
}

std::expected<std::unique_ptr<Subscription>, Failure> StreamingConn::open(
    std::shared_ptr<ReopenableSubscription> reopenable) {
  if (closed_) return std::unexpected(Failure::Plain("stan: connection closed"));
  // The request is made under the gate's lock alone, so that the gates of a run are subscribed
  // together. The gate is the keeper's from before it, so that a session lost meanwhile
  // subscribes it again once the request has ended.
  std::unique_lock<std::mutex> subLock;
  stanConnection* sc = nullptr;
  {
    std::lock_guard lock(sessionMu_);
    // Taken after the session's, as the keeper does.
    subLock = std::unique_lock(reopenable->mu);
    sc = current_.get();
    subscriptions_.push_back(reopenable);
  }
  if (auto subscribed = subscribe(sc, *reopenable); !subscribed) {
    reopenable->closed = true;  // the keeper leaves it
    return std::unexpected(subscribed.error());
  }
  // On a new session a watch goes on with the new messages: the ones it has shown are not
  // shown again.
  reopenable->start = From::New;
  subLock.unlock();
  return std::make_unique<StreamingSubscription>(std::move(reopenable));
}

std::expected<std::unique_ptr<Subscription>, Failure> StreamingConn::Subscribe(
    const std::string& channel, MessageHandler handler, const SubscriptionOptions& opts) {
  auto reopenable = std::make_shared<ReopenableSubscription>();
  reopenable->channel = channel;
  reopenable->durable = opts.DurableName;
  reopenable->durableStartAgo = opts.FirstStartAgo;
  reopenable->handler = std::move(handler);
  return open(std::move(reopenable));
}

std::expected<std::unique_ptr<Subscription>, Failure> StreamingConn::Watch(
    const std::string& channel, MessageHandler handler, From from) {
  auto reopenable = std::make_shared<ReopenableSubscription>();
  reopenable->channel = channel;
  reopenable->start = from;
  reopenable->handler = std::move(handler);
  return open(std::move(reopenable));
}

std::expected<void, Failure> StreamingConn::Close() {
  if (closed_ || !current_) return {};
  closed_ = true;
  keeper_.Stop();
  natsStatus s = stanConnection_Close(current_.get());
  if (s == NATS_OK) return {};
  return std::unexpected(StreamingFailure(s, "stan: close request timeout"));
}

}  // namespace

Failure StreamingFailure(natsStatus s, const char* timeoutText) {
  switch (s) {
    case NATS_TIMEOUT:
    case NATS_NO_RESPONDERS:
      return Failure::Plain(timeoutText);
    case NATS_CONNECTION_CLOSED:
      return Failure::Plain("stan: connection closed");
    case NATS_ERR:
      return Failure::Plain(LastErrorText());
    default:
      return NatsFailure(s);
  }
}

std::expected<std::unique_ptr<Conn>, Failure> NewStreamingConn(const ConnSettings& settings) {
  // The cluster id is part of the subject of the connect request.
  if (settings.clusterID.empty()) {
    return std::unexpected(Failure::Plain("stan: invalid cluster id \"\" (want a name)"));
  }
  auto natsOpts = NatsOptionsFor(text::ServerURLs(settings.url));
  if (!natsOpts) return std::unexpected(natsOpts.error());
  if (settings.sharedDelivery) {
    natsStatus s = nats_SetMessageDeliveryPoolSize(kDeliveryThreads);
    if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(natsOpts->get(), true);
    if (s != NATS_OK) return std::unexpected(NatsFailure(s));
  }
  auto conn = std::make_unique<StreamingConn>(settings, std::move(*natsOpts));
  if (auto opened = conn->Open(); !opened) return std::unexpected(opened.error());
  log::Debugf("connected to %s as %s", conn->URL(), settings.clientId);
  return conn;
}

}  // namespace kelvo
