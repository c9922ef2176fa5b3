// Its header hides the streaming API of the NATS client unless asked for it.
#define NATS_HAS_STREAMING
#include "lib/transport/stan_conn.h"

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/log/default.h"
#include "lib/nats/credentials.h"
#include "lib/nats/nats_handle.h"
#include "lib/nats/nats_options.h"
#include "lib/nats/nats_status.h"
#include "lib/text/server_list.h"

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
      return Failure::Plain(LastErrorText());
    default:
      return NatsFailure(s);
  }
}

Failure connectFailure(natsStatus s) {
  return streamingFailure(s, "stan: connect request timeout");
}

Failure subCloseFailure(natsStatus s) {
  if (s == NATS_NO_SERVER_SUPPORT) return Failure::Plain("stan: not supported by server");
  return streamingFailure(s, "stan: close request timeout");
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

// One publication's outcome, handed over by the library's acknowledgement handler. The library
// calls the handler exactly once for every publication it took: on the acknowledgement, at the
// end of its own ack wait, or when the connection closes. Send may stop waiting earlier and wait
// again later, so the state is shared with the handler.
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

// A publication the library took, or the status of why it did not take it.
std::expected<std::shared_ptr<PubAck>, natsStatus> startPublication(stanConnection* sc,
                                                                    const std::string& subject,
                                                                    const std::string& bytes) {
  auto ack = std::make_shared<PubAck>();
  auto* held = new std::shared_ptr<PubAck>(ack);
  natsStatus s = stanConnection_PublishAsync(sc, subject.c_str(), bytes.data(), int(bytes.size()),
                                             onPubAck, held);
  if (s != NATS_OK) {
    delete held;  // not taken: the handler is never called
    return std::unexpected(s);
  }
  return ack;
}

struct PublishResult {
  natsStatus status;
  std::string refusal;   // the server's text, for NATS_ERR
  bool pending = false;  // no outcome yet: the library still waits for the acknowledgement
};

// Waits at most `wait` for the outcome, so that the time an event is tried for is bounded by
// Send's budget rather than by the library's ack wait; or until `interrupted` holds.
template <class Interrupted>
PublishResult awaitOutcome(PubAck& ack, Clock::duration wait, Interrupted interrupted) {
  std::unique_lock lock(ack.mu);
  ack.cv.wait_for(lock, wait, [&] { return ack.done || interrupted(); });
  if (!ack.done) return {NATS_TIMEOUT, {}, true};
  if (ack.error.empty()) return {NATS_OK, {}};
  // The library's own texts carry no prefix; a refusal is the server's text.
  if (ack.error == "publish ack timeout") return {NATS_TIMEOUT, {}};
  if (ack.error == natsStatus_GetText(NATS_CONNECTION_CLOSED)) return {NATS_CONNECTION_CLOSED, {}};
  return {NATS_ERR, ack.error};
}

// The server's refusal of a client it does not know: it lost the session (a restart, or a
// session it dropped), so the session can be opened again.
bool unknownClient(const std::string& refusal) {
  return refusal == "stan: invalid publish request" || refusal == "stan: unknown clientID";
}

// One gate's subscription, made again on each new session; shared with the session keeper.
// A watch is one without a durable name.
struct Gate {
  std::string channel;
  std::string durable;
  From start = From::New;  // where a subscription without a durable begins
  MessageHandler handler;
  std::mutex mu;
  stanSubscription* sub = nullptr;
  std::vector<stanSubscription*> lost;  // those of sessions that were replaced
  bool closed = false;

  ~Gate() {
    for (auto* old : lost) stanSubscription_Destroy(old);
    stanSubscription_Destroy(sub);
  }
};

natsStatus subscribe(stanConnection* sc, Gate& gate) {
  stanSubOptions* raw = nullptr;
  if (natsStatus s = stanSubOptions_Create(&raw); s != NATS_OK) return s;
  StanSubOptions subOpts(raw);
  natsStatus s = NATS_OK;
  if (!gate.durable.empty()) s = stanSubOptions_SetDurableName(raw, gate.durable.c_str());
  if (s == NATS_OK && gate.start == From::All) s = stanSubOptions_DeliverAllAvailable(raw);
  if (s == NATS_OK && gate.start == From::Last) s = stanSubOptions_StartWithLastReceived(raw);
  if (s == NATS_OK) s = stanSubOptions_SetMaxInflight(raw, kSubMaxInflight);
  if (s == NATS_OK) s = stanSubOptions_SetAckWait(raw, kSubAckWaitMs);
  if (s != NATS_OK) return s;
  auto* delivery = new Delivery{gate.handler};
  stanSubscription* sub = nullptr;
  s = stanConnection_Subscribe(&sub, sc, gate.channel.c_str(), onMessage, delivery, raw);
  if (s != NATS_OK) {
    delete delivery;
    return s;
  }
  // The handler can still run after the close returns; without the callback the few bytes of
  // the delivery are left to the process's end rather than freed under a running handler.
  stanSubscription_SetOnCompleteCB(sub, onDeliveryComplete, delivery);
  if (gate.sub != nullptr) gate.lost.push_back(gate.sub);
  gate.sub = sub;
  return NATS_OK;
}

class StreamingSubscription final : public Subscription {
 public:
  explicit StreamingSubscription(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  ~StreamingSubscription() override { IgnoreError(Close()); }

  std::expected<void, Failure> Close() override {
    std::lock_guard lock(gate_->mu);
    if (gate_->closed) return {};
    gate_->closed = true;
    natsStatus s = stanSubscription_Close(gate_->sub);
    if (s == NATS_OK) return {};
    return std::unexpected(subCloseFailure(s));
  }

 private:
  std::shared_ptr<Gate> gate_;
};

class StreamingConn final : public Conn {
 public:
  StreamingConn(const ConnSettings& settings, NatsOptions natsOpts)
      : Conn(settings.subject),
        clusterID_(settings.clusterID),
        clientId_(settings.clientId),
        natsOpts_(std::move(natsOpts)) {}

  ~StreamingConn() override {
    IgnoreError(Close());
    if (current_ != nullptr) stanConnection_Destroy(current_);
    for (auto* sc : retired_) stanConnection_Destroy(sc);
  }

  // Opens the first session; the keeper that opens it again starts when it is first lost.
  [[nodiscard]] std::expected<void, Failure> Open();
  std::string URL() {
    std::lock_guard lock(sessionMu_);
    return sessionURL(current_);
  }

  std::expected<std::unique_ptr<Subscription>, Failure> Subscribe(
      const std::string& channel, MessageHandler handler, const SubscriptionOptions& opts) override;
  std::expected<std::unique_ptr<Subscription>, Failure> Watch(const std::string& channel,
                                                              MessageHandler handler,
                                                              From from) override;
  std::expected<void, Failure> Close() override;

 protected:
  Attempt publish(const Outgoing& event, Clock::duration left) override;

 private:
  static void onLost(stanConnection* sc, const char* why, void* closure) {
    static_cast<StreamingConn*>(closure)->lost(sc, why != nullptr ? why : "");
  }
  static void onReconnected(natsConnection*, void* closure) {
    static_cast<StreamingConn*>(closure)->reconnected();
  }
  void reconnected();
  void lost(stanConnection* sc, std::string why);
  void keep();
  bool stopping(Clock::duration pause);

  stanConnection* session() {
    std::lock_guard lock(sessionMu_);
    return current_;
  }
  // Opens a new session under the same client id in place of `lost`, which the server no longer
  // knows; true when the current session is another one by now (also when someone else
  // replaced it first).
  bool replace(stanConnection* lost);
  natsStatus connectSession(stanConnection** session);
  Attempt outcome(stanConnection* sc, const PublishResult& r);
  // Subscribes the gate on the current session and hands it to the session keeper.
  std::expected<std::unique_ptr<Subscription>, Failure> open(std::shared_ptr<Gate> gate);

  std::string clusterID_;
  std::string clientId_;
  NatsOptions natsOpts_;
  StanOptions stanOpts_;
  bool closed_ = false;

  std::mutex sessionMu_;  // the sessions and the gates
  stanConnection* current_ = nullptr;
  // Sessions lost and replaced; destroyed last, since subscriptions made through them still
  // point into them.
  std::vector<stanConnection*> retired_;
  std::vector<std::weak_ptr<Gate>> gates_;

  // The publication in flight: waited for again rather than sent again while its session lives
  // and the link has not been broken since it was sent (it may be lost then). One sent soon
  // after the link came back may have reached no streaming server either, since the server
  // reconnects to NATS too: it is sent again once its wait is over.
  struct InFlight {
    std::uint64_t number;
    stanConnection* session;
    std::uint64_t reconnects;
    bool afterReconnect;
    std::shared_ptr<PubAck> ack;
  };
  std::optional<InFlight> inFlight_;
  std::atomic<std::uint64_t> reconnects_ = 0;
  std::atomic<Clock::rep> reconnectedAt_ = 0;  // steady clock ticks of the last reconnection
  std::mutex watchMu_;
  std::shared_ptr<PubAck> watched_;  // the ack Send waits for, woken by a reconnection

  std::mutex keeperMu_;
  std::condition_variable keeperWake_;
  stanConnection* lostSession_ = nullptr;
  std::string lostWhy_;
  bool stop_ = false;
  // Started by the first loss rather than with the session: most runs lose none, and creating
  // and joining a thread would cost every run.
  std::thread keeper_;
};

natsStatus StreamingConn::connectSession(stanConnection** session) {
  return ConnectRetryingAuthRefusal([&] {
    return stanConnection_Connect(session, clusterID_.c_str(), clientId_.c_str(), stanOpts_.get());
  });
}

std::expected<void, Failure> StreamingConn::Open() {
  if (natsStatus s = natsOptions_SetReconnectedCB(natsOpts_.get(), onReconnected, this);
      s != NATS_OK) {
    return std::unexpected(NatsFailure(s));
  }
  auto stanOpts = stanOptionsFor(natsOpts_.get(), onLost, this);
  if (!stanOpts) return std::unexpected(stanOpts.error());
  stanOpts_ = std::move(*stanOpts);
  if (natsStatus s = connectSession(&current_); s != NATS_OK) {
    current_ = nullptr;
    return std::unexpected(connectFailure(s));
  }
  return {};
}

bool StreamingConn::replace(stanConnection* lost) {
  std::lock_guard lock(sessionMu_);
  if (current_ != lost) return true;
  stanConnection* fresh = nullptr;
  if (connectSession(&fresh) != NATS_OK) {
    return false;
  }
  retired_.push_back(current_);
  current_ = fresh;
  return true;
}

void StreamingConn::reconnected() {
  reconnectedAt_ = Clock::now().time_since_epoch().count();
  ++reconnects_;
  std::lock_guard lock(watchMu_);
  if (watched_) {
    std::lock_guard ackLock(watched_->mu);
    watched_->cv.notify_all();
  }
}

void StreamingConn::lost(stanConnection* sc, std::string why) {
  {
    std::lock_guard lock(keeperMu_);
    if (stop_) return;
    lostSession_ = sc;
    lostWhy_ = std::move(why);
    if (!keeper_.joinable()) {
      try {
        keeper_ = std::thread([this] { keep(); });
      } catch (const std::system_error& e) {
        // Publications still open a new session by themselves; only the gates would stay
        // unsubscribed until a later loss starts the keeper.
        log::Warningf("could not start the streaming session keeper: %s", e.what());
      }
    }
  }
  keeperWake_.notify_all();
}

bool StreamingConn::stopping(Clock::duration pause) {
  std::unique_lock lock(keeperMu_);
  return keeperWake_.wait_for(lock, pause, [this] { return stop_; });
}

// The session keeper: a session the library closed after its pings went unanswered is opened
// again under the same client id, and every open gate subscribes again with its durable name, so
// that a gate waiting through a server restart can still open.
void StreamingConn::keep() {
  constexpr auto kRetry = std::chrono::seconds(1);
  while (true) {
    stanConnection* lostSession = nullptr;
    std::string why;
    {
      std::unique_lock lock(keeperMu_);
      keeperWake_.wait(lock, [this] { return stop_ || lostSession_ != nullptr; });
      if (stop_) return;
      std::swap(lostSession, lostSession_);
      why = std::move(lostWhy_);
    }
    if (lostSession != session()) continue;  // one replaced already
    std::vector<std::shared_ptr<Gate>> pending;
    {
      std::lock_guard lock(sessionMu_);
      for (auto& weak : gates_) {
        auto gate = weak.lock();
        if (!gate) continue;
        std::lock_guard gateLock(gate->mu);
        if (!gate->closed) pending.push_back(std::move(gate));
      }
    }
    // Without a gate, the next publication finds the new session and nobody waits meanwhile.
    const bool waiting = !pending.empty();
    if (waiting) {
      log::Warningf("lost the streaming session: %s; opening it again", why);
    } else {
      log::Debugf("lost the streaming session: %s; opening it again", why);
    }
    while (!replace(lostSession)) {
      if (stopping(kRetry)) return;
    }
    std::vector<std::string> channels;
    while (!pending.empty()) {
      {
        std::lock_guard lock(sessionMu_);
        std::erase_if(pending, [&](const std::shared_ptr<Gate>& gate) {
          std::lock_guard gateLock(gate->mu);
          if (gate->closed) return true;
          if (subscribe(current_, *gate) != NATS_OK) return false;
          channels.push_back(gate->channel);
          return true;
        });
      }
      if (!pending.empty() && stopping(kRetry)) return;
    }
    std::string list;
    for (const auto& c : channels) list += (list.empty() ? "" : ", ") + c;
    if (waiting) {
      log::Infof("streaming session open again; subscribed again to %s", list);
    } else {
      log::Debug("streaming session open again");
    }
  }
}

Attempt StreamingConn::outcome(stanConnection* sc, const PublishResult& r) {
  using Next = Attempt::Next;
  if (r.status == NATS_OK) return {Next::Stored, std::nullopt};
  Failure failure = r.status == NATS_ERR ? Failure::Plain(r.refusal)
                                         : streamingFailure(r.status, "stan: publish ack timeout");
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
  if (!inFlight_ || inFlight_->number != event.number || inFlight_->session != sc ||
      inFlight_->reconnects != reconnects_) {
    inFlight_.reset();
    const std::uint64_t reconnects = reconnects_;
    auto started = startPublication(sc, Subject, event.bytes);
    if (!started) return outcome(sc, {started.error(), {}});
    constexpr auto kServerBack = std::chrono::seconds(10);
    const bool afterReconnect =
        reconnects != 0 &&
        Clock::now() - Clock::time_point(Clock::duration(reconnectedAt_.load())) < kServerBack;
    inFlight_ = InFlight{event.number, sc, reconnects, afterReconnect, *started};
    std::lock_guard lock(watchMu_);
    watched_ = inFlight_->ack;
  }
  const InFlight& f = *inFlight_;
  const PublishResult r = awaitOutcome(*f.ack, std::min<Clock::duration>(kPubAckWait, left),
                                       [&] { return f.reconnects != reconnects_; });
  // Still unanswered on a live session: the same publication is waited for again, since
  // sending it again could store it twice.
  if (r.pending) {
    if (f.afterReconnect && f.reconnects == reconnects_) inFlight_.reset();
    return {Next::Again, Failure::Plain("stan: publish ack timeout")};
  }
  inFlight_.reset();
  return outcome(sc, r);
}

std::expected<std::unique_ptr<Subscription>, Failure> StreamingConn::open(
    std::shared_ptr<Gate> gate) {
  if (closed_) return std::unexpected(Failure::Plain("stan: connection closed"));
  // The request is made under the gate's lock alone, so that the gates of a run are subscribed
  // together. The gate is the keeper's from before it, so that a session lost meanwhile
  // subscribes it again once the request has ended.
  std::unique_lock<std::mutex> gateLock;
  stanConnection* sc = nullptr;
  {
    std::lock_guard lock(sessionMu_);
    gateLock = std::unique_lock(gate->mu);  // taken after the session's, as the keeper does
    sc = current_;
    gates_.push_back(gate);
  }
  if (natsStatus s = subscribe(sc, *gate); s != NATS_OK) {
    gate->closed = true;  // the keeper leaves it
    return std::unexpected(streamingFailure(s, "stan: subscribe request timeout"));
  }
  // On a new session a watch goes on with the new messages: the ones it has shown are not
  // shown again.
  gate->start = From::New;
  gateLock.unlock();
  return std::make_unique<StreamingSubscription>(std::move(gate));
}

std::expected<std::unique_ptr<Subscription>, Failure> StreamingConn::Subscribe(
    const std::string& channel, MessageHandler handler, const SubscriptionOptions& opts) {
  auto gate = std::make_shared<Gate>();
  gate->channel = channel;
  gate->durable = opts.DurableName;
  gate->handler = std::move(handler);
  return open(std::move(gate));
}

std::expected<std::unique_ptr<Subscription>, Failure> StreamingConn::Watch(
    const std::string& channel, MessageHandler handler, From from) {
  auto gate = std::make_shared<Gate>();
  gate->channel = channel;
  gate->start = from;
  gate->handler = std::move(handler);
  return open(std::move(gate));
}

std::expected<void, Failure> StreamingConn::Close() {
  if (closed_ || current_ == nullptr) return {};
  closed_ = true;
  std::thread keeper;
  {
    std::lock_guard lock(keeperMu_);
    stop_ = true;
    keeper = std::move(keeper_);
  }
  keeperWake_.notify_all();
  if (keeper.joinable()) keeper.join();
  natsStatus s = stanConnection_Close(current_);
  if (s == NATS_OK) return {};
  return std::unexpected(streamingFailure(s, "stan: close request timeout"));
}

}  // namespace

std::expected<std::unique_ptr<Conn>, Failure> NewStreamingConn(const ConnSettings& settings) {
  // The cluster id is part of the subject of the connect request.
  if (settings.clusterID.empty()) {
    return std::unexpected(Failure::Plain("stan: invalid cluster id \"\" (want a name)"));
  }
  auto natsOpts = NatsOptionsFor(text::ServerURLs(settings.url));
  if (!natsOpts) return std::unexpected(natsOpts.error());
  auto conn = std::make_unique<StreamingConn>(settings, std::move(*natsOpts));
  if (auto opened = conn->Open(); !opened) return std::unexpected(opened.error());
  log::Debugf("connected to %s as %s", conn->URL(), settings.clientId);
  return conn;
}

}  // namespace kelvo
