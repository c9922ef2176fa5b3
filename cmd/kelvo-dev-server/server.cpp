#include "cmd/kelvo-dev-server/server.h"

#include "cmd/kelvo-dev-server/log.h"
#include "cmd/kelvo-dev-server/wire.h"
#include "lib/nats/credentials.h"
#include "lib/nats/nats_options.h"
#include "lib/text/server_list.h"

namespace kelvo::devserver {

namespace {

// What a connect waits for the previous holder of a client id to answer its heartbeat inbox.
constexpr int64_t kDuplicateCheckMillis = 500;

std::string statusText(natsStatus s) {
  std::string text = natsStatus_GetText(s);
  const char* last = nats_GetLastError(nullptr);
  if (last && *last) text += std::string(": ") + last;
  return text;
}

void onDisconnected(natsConnection*, void*) {
  Log(log::WARNING, "nats: disconnected");
}
void onReconnected(natsConnection*, void*) {
  Log(log::INFO, "nats: reconnected");
}

struct MsgGuard {
  natsMsg* m;
  ~MsgGuard() { natsMsg_Destroy(m); }
};

}  // namespace

std::expected<std::unique_ptr<NatsConnection>, Failure> NatsConnection::Connect(
    const std::string& urls, const std::string& tlsCA, const Environment& env) {
  auto list = text::ServerURLs(urls);
  if (list.empty()) return std::unexpected(Failure::Plain("no NATS URL"));
  auto opts = NatsOptionsFor(list, env);
  if (!opts) return std::unexpected(opts.error());
  natsOptions* raw = opts->get();
  natsStatus s = natsOptions_SetName(raw, "kelvo-dev-server");
  if (s == NATS_OK && !tlsCA.empty()) s = natsOptions_LoadCATrustedCertificates(raw, tlsCA.c_str());
  // State lives in this process: come back to the NATS server quickly, for as long as it takes.
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(raw, 200);
  // One delivery thread for every subscription: requests are handled in the order they reach
  // us, so that an ack sent before a subscription close is counted before it.
  if (s == NATS_OK) s = nats_SetMessageDeliveryPoolSize(1);
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(raw, true);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(raw, onDisconnected, nullptr);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(raw, onReconnected, nullptr);
  if (s != NATS_OK) return std::unexpected(Failure::Plain("NATS options: " + statusText(s)));
  natsConnection* nc = nullptr;
  s = ConnectRetryingAuthRefusal([&] { return natsConnection_Connect(&nc, raw); });
  if (s != NATS_OK)
    return std::unexpected(Failure::Plain("cannot connect to NATS at " + text::ShownURLs(urls) +
                                          ": " + statusText(s)));
  return std::unique_ptr<NatsConnection>(new NatsConnection(nc));
}

NatsConnection::~NatsConnection() {
  natsConnection_Close(nc_);
  natsConnection_Destroy(nc_);
}

Server::Server(natsConnection* nc, const Options& options, std::string id)
    : nc_(nc),
      cluster_(options.clusterID),
      discover_("_STAN.discover." + cluster_),
      pings_(discover_ + ".pings"),
      pubPrefix_("_STAN.pub." + cluster_),
      subRequests_("_STAN.sub." + cluster_),
      unsubRequests_("_STAN.unsub." + cluster_),
      subCloseRequests_("_STAN.subclose." + cluster_),
      closeRequests_("_STAN.close." + cluster_),
      ackPrefix_("_STAN.ack." + id + "."),
      heartbeatPrefix_("_STAN.hb." + id + "."),
      duplicatePrefix_("_STAN.dup." + id + "."),
      heartbeatInterval_(options.heartbeat.interval),
      state_(*this, options.heartbeat, ackPrefix_),
      ackDelay_(options.ackDelay) {}

std::expected<std::unique_ptr<Server>, Failure> Server::Start(natsConnection* nc,
                                                              const Options& options) {
  // A unique token for this instance's private subjects.
  natsInbox* inbox = nullptr;
  if (natsInbox_Create(&inbox) != NATS_OK)
    return std::unexpected(Failure::Plain("cannot make an inbox"));
  std::string id(inbox);
  natsInbox_Destroy(inbox);
  if (auto dot = id.rfind('.'); dot != std::string::npos) id = id.substr(dot + 1);

  std::unique_ptr<Server> s(new Server(nc, options, id));
  // One server per cluster id on a NATS server: any answer on discovery means another one.
  natsMsg* reply = nullptr;
  natsStatus st = natsConnection_Request(&reply, nc, s->discover_.c_str(), nullptr, 0, 250);
  if (st == NATS_OK) {
    bool someone = !natsMsg_IsNoResponders(reply);
    natsMsg_Destroy(reply);
    if (someone)
      return std::unexpected(Failure::Plain("another streaming server already serves cluster id " +
                                            options.clusterID));
  }
  if (auto sub = s->subscribe(); !sub) return std::unexpected(sub.error());
  s->timer_ = std::thread([p = s.get()] { p->timerLoop(); });
  return s;
}

std::expected<void, Failure> Server::subscribe() {
  struct Route {
    std::string subject;
    void (*handle)(Server*, natsMsg*);
  };
  const Route routes[] = {
      {discover_, [](Server* s, natsMsg* m) { s->onConnect(m); }},
      {pings_, [](Server* s, natsMsg* m) { s->onPing(m); }},
      {pubPrefix_ + ".>", [](Server* s, natsMsg* m) { s->onPublish(m); }},
      {subRequests_, [](Server* s, natsMsg* m) { s->onSubscribe(m); }},
      {unsubRequests_, [](Server* s, natsMsg* m) { s->onUnsubscribe(m, false); }},
      {subCloseRequests_, [](Server* s, natsMsg* m) { s->onUnsubscribe(m, true); }},
      {closeRequests_, [](Server* s, natsMsg* m) { s->onClose(m); }},
      {ackPrefix_ + "*", [](Server* s, natsMsg* m) { s->onAck(m); }},
      {heartbeatPrefix_ + "*", [](Server* s, natsMsg* m) { s->onHeartbeatAnswer(m); }},
      {duplicatePrefix_ + "*", [](Server* s, natsMsg* m) { s->onDuplicateAnswer(m); }},
  };
  for (const auto& r : routes) {
    handlers_.push_back(std::make_unique<Handler>(Handler{this, r.handle}));
    natsSubscription* sub = nullptr;
    natsStatus st = natsConnection_Subscribe(
        &sub, nc_, r.subject.c_str(),
        [](natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
          auto* h = static_cast<Handler*>(closure);
          MsgGuard guard{m};
          h->handle(h->server, m);
        },
        handlers_.back().get());
    if (st != NATS_OK)
      return std::unexpected(
          Failure::Plain("cannot subscribe to " + r.subject + ": " + statusText(st)));
    subs_.push_back(sub);
    // Publications and acks come in bursts: never drop any.
    natsSubscription_SetPendingLimits(sub, -1, -1);
    st = natsSubscription_SetOnCompleteCB(
        sub,
        [](void* closure) {
          auto* s = static_cast<Server*>(closure);
          std::lock_guard lock(s->mu_);
          ++s->completedSubs_;
          s->subsCompleted_.notify_all();
        },
        this);
    if (st != NATS_OK)
      return std::unexpected(Failure::Plain("cannot watch " + r.subject + ": " + statusText(st)));
  }
  natsStatus st = natsConnection_FlushTimeout(nc_, 5000);
  if (st != NATS_OK) return std::unexpected(Failure::Plain("NATS flush: " + statusText(st)));
  return {};
}

Server::~Server() {
  Stop();
}

void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (timer_.joinable()) timer_.join();
  for (auto* sub : subs_) natsSubscription_Unsubscribe(sub);
  // The delivery thread learns of each close through a message of its own, which the library
  // leaks if it is closed first; it also runs every handler still queued before that message.
  {
    std::unique_lock lock(mu_);
    subsCompleted_.wait_for(lock, std::chrono::seconds(2),
                            [this] { return completedSubs_ == subs_.size(); });
  }
  for (auto* sub : subs_) natsSubscription_Destroy(sub);
  subs_.clear();
}

void Server::timerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    auto now = Clock::now();
    auto next = state_.Tick(now);
    // A previous holder that stayed silent through the wait is replaced.
    for (auto it = pendingConnects_.begin(); it != pendingConnects_.end();) {
      if (it->second.deadline <= now) {
        completeConnect(it->second);
        it = pendingConnects_.erase(it);
      } else {
        next = std::min(next, it->second.deadline);
        ++it;
      }
    }
    while (!delayedAcks_.empty() && delayedAcks_.front().due <= now) {
      respondTo(delayedAcks_.front().reply, delayedAcks_.front().payload);
      delayedAcks_.erase(delayedAcks_.begin());
    }
    if (!delayedAcks_.empty()) next = std::min(next, delayedAcks_.front().due);
    timerDue_ = next;
    wake_.wait_until(lock, next);
  }
}

void Server::wakeTimerBy(Clock::time_point due) {
  // Waking it for nothing would cost the request a thread switch and a wait for the lock.
  if (due >= timerDue_) return;
  timerDue_ = due;
  wake_.notify_all();
}

void Server::respond(natsMsg* request, const std::string& payload) {
  const char* reply = natsMsg_GetReply(request);
  respondTo(reply ? reply : "", payload);
}

void Server::Deliver(const Delivery& d) {
  Kelvo__Stan__MsgProto m = KELVO__STAN__MSG_PROTO__INIT;
  m.sequence = d.sequence;
  m.subject = wire::Text(d.channel);
  m.reply = wire::Text(d.reply);
  m.data = wire::BinaryOf(d.data);
  m.timestamp = d.timestamp;
  m.redelivered = d.redelivered;
  std::string out = wire::Pack(m);
  natsConnection_Publish(nc_, d.inbox.c_str(), out.data(), static_cast<int>(out.size()));
}

void Server::Heartbeat(const std::string& inbox, const std::string& token) {
  natsConnection_PublishRequest(nc_, inbox.c_str(), (heartbeatPrefix_ + token).c_str(), nullptr, 0);
}

void Server::respondTo(const std::string& reply, const std::string& payload) {
  if (reply.empty()) return;
  natsConnection_Publish(nc_, reply.c_str(), payload.data(), static_cast<int>(payload.size()));
}

void Server::refuseConnect(const std::string& reply, const std::string& clientID,
                           const std::string& why) {
  Log(log::WARNING, "refused connect of client \"" + clientID + "\": " + why);
  Kelvo__Stan__ConnectResponse r = KELVO__STAN__CONNECT_RESPONSE__INIT;
  r.error = wire::Text(why);
  respondTo(reply, wire::Pack(r));
}

void Server::onConnect(natsMsg* m) {
  auto req = wire::Unpack<Kelvo__Stan__ConnectRequest>(
      kelvo__stan__connect_request__descriptor, natsMsg_GetData(m), natsMsg_GetDataLength(m));
  std::string reply = natsMsg_GetReply(m) ? natsMsg_GetReply(m) : "";
  if (!req) return refuseConnect(reply, "", "stan: invalid connection request");
  PendingConnect c{reply,
                   {req->clientid, req->heartbeatinbox, wire::Bytes(req->connid)},
                   req->pinginterval,
                   req->pingmaxout,
                   Clock::now() + std::chrono::milliseconds(kDuplicateCheckMillis)};
  if (!ValidClientID(c.args.clientID))
    return refuseConnect(reply, c.args.clientID, refusal::kInvalidClientID);

  std::lock_guard lock(mu_);
  for (const auto& [token, p] : pendingConnects_) {
    if (p.args.clientID == c.args.clientID)
      return refuseConnect(reply, c.args.clientID, refusal::kAlreadyRegistered);
  }
  auto previous = state_.HeartbeatInboxOf(c.args.clientID);
  if (!previous) return completeConnect(c);
  // The id is taken while its holder still answers on its heartbeat inbox. The answer (or the
  // NATS server's "no responders") comes back to onDuplicateAnswer; silence runs out in the
  // timer. Nothing blocks, so every request is handled in the order it came in.
  std::string token = std::to_string(nextToken_++);
  natsConnection_PublishRequest(nc_, previous->c_str(), (duplicatePrefix_ + token).c_str(), nullptr,
                                0);
  auto deadline = c.deadline;
  pendingConnects_.emplace(token, std::move(c));
  wakeTimerBy(deadline);
}

void Server::onDuplicateAnswer(natsMsg* m) {
  std::string token = std::string(natsMsg_GetSubject(m)).substr(duplicatePrefix_.size());
  std::lock_guard lock(mu_);
  auto it = pendingConnects_.find(token);
  if (it == pendingConnects_.end()) return;
  PendingConnect c = std::move(it->second);
  pendingConnects_.erase(it);
  if (!natsMsg_IsNoResponders(m))
    return refuseConnect(c.reply, c.args.clientID, refusal::kAlreadyRegistered);
  completeConnect(c);
}

// Under mu_.
void Server::completeConnect(const PendingConnect& c) {
  auto now = Clock::now();
  if (auto ok = state_.Connect(c.args, now); !ok)
    return refuseConnect(c.reply, c.args.clientID, ok.error().String());
  wakeTimerBy(now + heartbeatInterval_);  // its first heartbeat
  Kelvo__Stan__ConnectResponse r = KELVO__STAN__CONNECT_RESPONSE__INIT;
  r.pubprefix = wire::Text(pubPrefix_);
  r.subrequests = wire::Text(subRequests_);
  r.unsubrequests = wire::Text(unsubRequests_);
  r.closerequests = wire::Text(closeRequests_);
  r.subcloserequests = wire::Text(subCloseRequests_);
  r.pingrequests = wire::Text(pings_);
  r.pinginterval = c.pingInterval;
  r.pingmaxout = c.pingMaxOut;
  r.protocol = 1;
  Log(log::INFO, "connected client \"" + c.args.clientID + "\"");
  respondTo(c.reply, wire::Pack(r));
}

void Server::onPing(natsMsg* m) {
  auto req = wire::Unpack<Kelvo__Stan__Ping>(kelvo__stan__ping__descriptor, natsMsg_GetData(m),
                                             natsMsg_GetDataLength(m));
  bool known = false;
  if (req) {
    std::lock_guard lock(mu_);
    known = state_.KnownConnection(wire::Bytes(req->connid));
  }
  if (known) return respond(m, std::string());
  Log(log::WARNING, std::string("refused ping: ") + refusal::kUnknownConnection);
  Kelvo__Stan__PingResponse r = KELVO__STAN__PING_RESPONSE__INIT;
  r.error = wire::Text(refusal::kUnknownConnection);
  respond(m, wire::Pack(r));
}

void Server::onPublish(natsMsg* m) {
  auto req = wire::Unpack<Kelvo__Stan__PubMsg>(kelvo__stan__pub_msg__descriptor, natsMsg_GetData(m),
                                               natsMsg_GetDataLength(m));
  Kelvo__Stan__PubAck ack = KELVO__STAN__PUB_ACK__INIT;
  std::string error;
  if (!req) {
    error = refusal::kInvalidPublish;
  } else {
    ack.guid = req->guid;
    std::lock_guard lock(mu_);
    auto seq = state_.Publish(req->clientid, wire::Bytes(req->connid), req->subject, req->reply,
                              wire::Bytes(req->data), Clock::now());
    if (!seq) error = seq.error().String();
  }
  if (!error.empty()) {
    Log(log::WARNING, "refused publication of client \"" + std::string(req ? req->clientid : "") +
                          "\" on \"" + std::string(req ? req->subject : "") + "\": " + error);
    ack.error = wire::Text(error);
  }
  if (ackDelay_ > Clock::duration::zero()) {
    const char* reply = natsMsg_GetReply(m);
    std::lock_guard lock(mu_);
    const auto due = Clock::now() + ackDelay_;
    delayedAcks_.push_back({due, reply ? reply : "", wire::Pack(ack)});
    wakeTimerBy(due);
    return;
  }
  respond(m, wire::Pack(ack));
}

void Server::onSubscribe(natsMsg* m) {
  auto req = wire::Unpack<Kelvo__Stan__SubscriptionRequest>(
      kelvo__stan__subscription_request__descriptor, natsMsg_GetData(m), natsMsg_GetDataLength(m));
  Kelvo__Stan__SubscriptionResponse r = KELVO__STAN__SUBSCRIPTION_RESPONSE__INIT;
  if (!req) {
    r.error = wire::Text(refusal::kInvalidSubject);
    return respond(m, wire::Pack(r));
  }
  SubscribeArgs args;
  args.clientID = req->clientid;
  args.channel = req->subject;
  args.queueGroup = req->qgroup;
  args.inbox = req->inbox;
  args.maxInFlight = req->maxinflight;
  args.ackWaitSeconds = req->ackwaitinsecs;
  args.durableName = req->durablename;
  args.startPosition = static_cast<StartPosition>(req->startposition);
  args.startSequence = req->startsequence;
  args.startTimeDelta = req->starttimedelta;
  std::string who = "client \"" + args.clientID + "\" on \"" + args.channel + "\"" +
                    (args.durableName.empty() ? "" : " durable \"" + args.durableName + "\"");

  // The reply goes out before the first message, under the same lock that orders deliveries.
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  auto sub = state_.Subscribe(args, now);
  if (!sub) {
    Log(log::WARNING, "refused subscription of " + who + ": " + sub.error().String());
    std::string error = sub.error().String();
    r.error = wire::Text(error);
    return respond(m, wire::Pack(r));
  }
  Log(log::INFO, std::string(sub->resumed ? "resumed" : "new") + " subscription of " + who);
  r.ackinbox = wire::Text(sub->ackInbox);
  respond(m, wire::Pack(r));
  state_.StartDelivery(sub->ackInbox, now);
}

void Server::onUnsubscribe(natsMsg* m, bool keepDurable) {
  auto req = wire::Unpack<Kelvo__Stan__UnsubscribeRequest>(
      kelvo__stan__unsubscribe_request__descriptor, natsMsg_GetData(m), natsMsg_GetDataLength(m));
  Kelvo__Stan__SubscriptionResponse r = KELVO__STAN__SUBSCRIPTION_RESPONSE__INIT;
  std::string error;
  std::string what = keepDurable ? "close" : "unsubscribe";
  if (!req) {
    error = refusal::kInvalidSubscription;
  } else {
    std::lock_guard lock(mu_);
    if (auto ok = state_.Unsubscribe(req->clientid, req->inbox, keepDurable); !ok)
      error = ok.error().String();
  }
  std::string who =
      req ? "client \"" + std::string(req->clientid) + "\" on \"" + std::string(req->subject) + "\""
          : std::string("?");
  if (error.empty()) {
    Log(log::INFO, what + " of subscription of " + who);
  } else {
    Log(log::WARNING, "refused " + what + " of subscription of " + who + ": " + error);
    r.error = wire::Text(error);
  }
  respond(m, wire::Pack(r));
}

void Server::onClose(natsMsg* m) {
  auto req = wire::Unpack<Kelvo__Stan__CloseRequest>(kelvo__stan__close_request__descriptor,
                                                     natsMsg_GetData(m), natsMsg_GetDataLength(m));
  Kelvo__Stan__CloseResponse r = KELVO__STAN__CLOSE_RESPONSE__INIT;
  std::string clientID = req ? req->clientid : "";
  std::string error;
  {
    std::lock_guard lock(mu_);
    if (auto ok = state_.Close(clientID); !ok) error = ok.error().String();
  }
  if (error.empty()) {
    Log(log::INFO, "closed client \"" + clientID + "\"");
  } else {
    Log(log::WARNING, "refused close of client \"" + clientID + "\": " + error);
    r.error = wire::Text(error);
  }
  respond(m, wire::Pack(r));
}

void Server::onAck(natsMsg* m) {
  auto ack = wire::Unpack<Kelvo__Stan__Ack>(kelvo__stan__ack__descriptor, natsMsg_GetData(m),
                                            natsMsg_GetDataLength(m));
  if (!ack) return;
  std::lock_guard lock(mu_);
  state_.Ack(natsMsg_GetSubject(m), ack->sequence, Clock::now());
}

void Server::onHeartbeatAnswer(natsMsg* m) {
  if (natsMsg_IsNoResponders(m)) return;  // counted as missed when its time is up
  std::string subject = natsMsg_GetSubject(m);
  std::lock_guard lock(mu_);
  state_.HeartbeatAnswered(subject.substr(heartbeatPrefix_.size()));
}

}  // namespace kelvo::devserver
