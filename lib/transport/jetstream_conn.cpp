#include "lib/transport/jetstream_conn.h"

#include <nats/nats.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "lib/log/default.h"
#include "lib/nats/credentials.h"
#include "lib/nats/nats_handle.h"
#include "lib/nats/nats_options.h"
#include "lib/nats/nats_status.h"
#include "lib/nats/refusals.h"
#include "lib/text/hex.h"
#include "lib/text/server_list.h"
#include "lib/transport/identity.h"

namespace kelvo {
namespace {

constexpr std::int64_t kApiWaitMs = 5000;  // stream and consumer requests
constexpr std::int64_t kStreamMaxMsgs = 100000;
constexpr int kMaxAckPending = 1024;
constexpr std::int64_t kConsumerAckWaitNs = 30'000'000'000;
// The wait for one publication's acknowledgement. A request cannot be moved to another server:
// one sent to a server that then falls silent is answered by nobody, and the link's pings leave
// that server within 6 s. Waiting a little longer than that sends the retry, with the same
// Nats-Msg-Id (so stored once), over the new link; the whole budget stays kSendBudget.
constexpr auto kAttemptAckWait = std::chrono::seconds(8);

using Connection = std::unique_ptr<natsConnection, Destroyer<natsConnection_Destroy>>;
using Context = std::unique_ptr<jsCtx, Destroyer<jsCtx_Destroy>>;
using StreamNames = std::unique_ptr<jsStreamNamesList, Destroyer<jsStreamNamesList_Destroy>>;
using StreamInfo = std::unique_ptr<jsStreamInfo, Destroyer<jsStreamInfo_Destroy>>;
using AccountInfo = std::unique_ptr<jsAccountInfo, Destroyer<jsAccountInfo_Destroy>>;
using PubAck = std::unique_ptr<jsPubAck, Destroyer<jsPubAck_Destroy>>;
using MetaData = std::unique_ptr<jsMsgMetaData, Destroyer<jsMsgMetaData_Destroy>>;
using Msg = std::unique_ptr<natsMsg, Destroyer<natsMsg_Destroy>>;

// The library only says "no responders" when no server of the account runs JetStream; the
// account's own refusal comes with the server's text.
Failure jetStreamMissing(jsCtx* js) {
  jsAccountInfo* raw = nullptr;
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_GetAccountInfo(&raw, js, nullptr, &code);
  AccountInfo info(raw);
  if (s == NATS_OK || s == NATS_NO_RESPONDERS) {
    return Failure::Plain("nats: JetStream not enabled on the server");
  }
  return NatsFailure(s);
}

// A JetStream request's failure; the text of NATS_ERR is the server's (or the library's).
Failure apiFailure(jsCtx* js, natsStatus s) {
  if (s == NATS_NO_RESPONDERS) return jetStreamMissing(js);
  return NatsFailure(s);
}

// The stream that captures subject, if any.
std::expected<std::optional<std::string>, Failure> capturingStream(jsCtx* js,
                                                                   const std::string& subject) {
  jsOptions o;
  jsOptions_Init(&o);
  o.Stream.Info.SubjectsFilter = subject.c_str();
  jsStreamNamesList* raw = nullptr;
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_StreamNames(&raw, js, &o, &code);
  StreamNames names(raw);
  if (s == NATS_NOT_FOUND) return std::nullopt;
  if (s != NATS_OK) return std::unexpected(apiFailure(js, s));
  if (names == nullptr || names->Count == 0) return std::nullopt;
  return std::string(names->List[0]);
}

natsStatus addStream(jsCtx* js, const std::string& subject, const std::string& name, int replicas) {
  const std::string description = "kelvo events on " + subject;
  const char* subjects[] = {subject.c_str()};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = name.c_str();
  cfg.Description = description.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  cfg.Retention = js_LimitsPolicy;
  cfg.MaxMsgs = kStreamMaxMsgs;
  cfg.Discard = js_DiscardOld;
  cfg.Replicas = replicas;
  jsStreamInfo* raw = nullptr;
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_AddStream(&raw, js, &cfg, nullptr, &code);
  StreamInfo info(raw);
  return s;
}

// A stream of kelvo's that exists keeps its replicas whatever KELVO_STREAM_REPLICAS asks now:
// kelvo changes no stream it finds, and changing one's replicas is an operator's decision (the
// servers must have room for them). Said each run, as a WARNING, since the events are then kept
// on fewer (or more) servers than the site asked for.
void checkReplicas(jsCtx* js, const std::string& subject, const std::string& name, int replicas) {
  jsStreamInfo* raw = nullptr;
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_GetStreamInfo(&raw, js, name.c_str(), nullptr, &code);
  StreamInfo info(raw);
  if (s != NATS_OK || info == nullptr || info->Config == nullptr) return;
  const std::int64_t has = std::max<std::int64_t>(1, info->Config->Replicas);
  if (has == replicas) return;
  log::Warningf(
      "stream %s for %s has %d replica%s, not the %d of KELVO_STREAM_REPLICAS: kelvo "
      "does not change a stream that exists (an operator can: nats stream edit %s "
      "--replicas %d)",
      name, subject, has, has == 1 ? "" : "s", replicas, name, replicas);
}

// The stream of subject: an operator's when one captures it, used as it is; else kelvo's own.
// Another instance may make the same stream at the same moment, and on a cluster a create can
// time out although the stream was made, so a failed create is followed by another look.
// checkReplicas: KELVO_STREAM_REPLICAS was given, so a stream of kelvo's found with other
// replicas is worth a line.
std::expected<std::string, Failure> streamFor(jsCtx* js, const std::string& subject, int replicas,
                                              bool checkReplicasOfFound) {
  auto found = capturingStream(js, subject);
  if (!found) return std::unexpected(found.error());
  if (*found) {
    if (checkReplicasOfFound && **found == StreamNameFor(subject))
      checkReplicas(js, subject, **found, replicas);
    return **found;
  }
  const std::string name = StreamNameFor(subject);
  natsStatus s = addStream(js, subject, name, replicas);
  if (s == NATS_OK) return name;
  Failure failure = apiFailure(js, s);
  auto again = capturingStream(js, subject);
  if (again && *again) return **again;
  return std::unexpected(Failure::Plain("could not make stream " + name + " for " + subject + ": " +
                                        failure.String()));
}

// Unique across runs and hosts, so that the server never takes another run's event for a
// repeat of this one's.
std::string runToken() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += std::size_t(n);
  }
  std::string token;
  text::AppendHex(token, bytes);
  return token;
}

// Whether a gate's delivery thread is between taking a message and the server's answer to its
// acknowledgement. Closing the gate waits for that answer, so that a refused acknowledgement of
// the message that opened the gate is still said before the run ends.
class AckInFlight {
 public:
  void Begin() {
    std::lock_guard lock(mu_);
    busy_ = true;
  }
  void End() {
    std::lock_guard lock(mu_);
    busy_ = false;
    cv_.notify_all();
  }
  void AwaitEnd(std::chrono::milliseconds atMost) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, atMost, [this] { return !busy_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

// What a subscription's delivery thread needs; freed once the library is done with it.
struct Delivery {
  MessageHandler handler;
  std::shared_ptr<AckInFlight> ack;  // a gate's; a watch acknowledges nothing
};

Message messageOf(natsMsg* msg) {
  Message m{
      .Subject = natsMsg_GetSubject(msg),
      .Data = std::string(natsMsg_GetData(msg), std::size_t(natsMsg_GetDataLength(msg))),
  };
  jsMsgMetaData* raw = nullptr;
  if (natsMsg_GetMetaData(&raw, msg) == NATS_OK) {
    MetaData md(raw);
    m.Sequence = md->Sequence.Stream;
    m.Timestamp = md->Timestamp;
    m.Redelivered = md->NumDelivered > 1;
  }
  return m;
}

// Acknowledged after the handler, whatever it did with the message, so that it is not
// delivered again. The server's answer is awaited: an acknowledgement it refuses (a user
// without the permission) would otherwise go unnoticed, and the same message would open the
// gate of the next run too.
void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* delivery = static_cast<Delivery*>(closure);
  delivery->ack->Begin();
  const Message message = messageOf(msg);
  delivery->handler(message);
  jsOptions wait;
  jsOptions_Init(&wait);
  wait.Wait = kApiWaitMs;
  jsErrCode code = jsErrCode(0);
  if (natsStatus s = natsMsg_AckSync(msg, &wait, &code); s != NATS_OK) {
    log::Warningf("could not acknowledge message %v: %s; the server will deliver it again", message,
                  NatsFailure(s));
  }
  natsMsg_Destroy(msg);
  delivery->ack->End();
}

// A watch's consumer takes no acknowledgements.
void onWatched(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  static_cast<Delivery*>(closure)->handler(messageOf(msg));
  natsMsg_Destroy(msg);
}

void onDeliveryComplete(void* closure) {
  delete static_cast<Delivery*>(closure);
}

// A push subscription whose deliveries go through onDelivery to handler.
std::expected<natsSubscription*, Failure> subscribe(jsCtx* js, const std::string& channel,
                                                    natsMsgHandler onDelivery,
                                                    MessageHandler handler, jsSubOptions& so,
                                                    std::shared_ptr<AckInFlight> ack = nullptr) {
  auto* delivery = new Delivery{std::move(handler), std::move(ack)};
  natsSubscription* sub = nullptr;
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_Subscribe(&sub, js, channel.c_str(), onDelivery, delivery, nullptr, &so, &code);
  if (s != NATS_OK) {
    delete delivery;
    return std::unexpected(apiFailure(js, s));
  }
  // The handler can still run after the close returns; the delivery is freed after its last run.
  natsSubscription_SetOnCompleteCB(sub, onDeliveryComplete, delivery);
  return sub;
}

jsDeliverPolicy deliverPolicyOf(From from) {
  switch (from) {
    case From::All:
      return js_DeliverAll;
    case From::Last:
      return js_DeliverLastPerSubject;
    case From::New:
      break;
  }
  return js_DeliverNew;
}

class JetStreamSubscription final : public Subscription {
 public:
  JetStreamSubscription(natsSubscription* sub, std::shared_ptr<AckInFlight> ack)
      : sub_(sub), ack_(std::move(ack)) {}
  ~JetStreamSubscription() override { IgnoreError(Close()); }

  // Only destroying keeps the consumer: unsubscribing or draining would delete one that this
  // subscription made.
  std::expected<void, Failure> Close() override {
    if (sub_ == nullptr) return {};
    // The acknowledgement's own wait, and a margin for the handler before it.
    ack_->AwaitEnd(std::chrono::milliseconds(kApiWaitMs) + std::chrono::seconds(1));
    natsSubscription_Destroy(sub_);
    sub_ = nullptr;
    return {};
  }

 private:
  natsSubscription* sub_;
  std::shared_ptr<AckInFlight> ack_;
};

// An ordered consumer of the library's: ephemeral, unacknowledged, made again by the library
// after a gap. Unsubscribing deletes it on the server at once.
class JetStreamWatch final : public Subscription {
 public:
  explicit JetStreamWatch(natsSubscription* sub) : sub_(sub) {}
  ~JetStreamWatch() override { IgnoreError(Close()); }

  std::expected<void, Failure> Close() override {
    if (sub_ == nullptr) return {};
    natsStatus s = natsSubscription_Unsubscribe(sub_);
    natsSubscription_Destroy(sub_);
    sub_ = nullptr;
    if (s != NATS_OK) return std::unexpected(NatsFailure(s));
    return {};
  }

 private:
  natsSubscription* sub_;
};

class JetStreamConn final : public Conn {
 public:
  JetStreamConn(const ConnSettings& settings, Connection nc, Context js)
      : Conn(settings.subject),
        replicas_(settings.choice.streamReplicas),
        replicasGiven_(settings.choice.replicasGiven),
        nc_(std::move(nc)),
        refusals_(std::make_unique<RefusalWatch>(nc_.get(), settings.choice.inboxPrefix,
                                                 settings.subject)),
        js_(std::move(js)),
        token_(runToken()) {}
  ~JetStreamConn() override { IgnoreError(Close()); }

  std::expected<std::unique_ptr<Subscription>, Failure> Subscribe(
      const std::string& channel, MessageHandler handler, const SubscriptionOptions& opts) override;
  std::expected<std::unique_ptr<Subscription>, Failure> Watch(const std::string& channel,
                                                              MessageHandler handler,
                                                              From from) override;
  // Read straight from the stream that captures each channel; none holds nothing.
  std::expected<std::vector<std::optional<Message>>, Failure> Last(
      const std::vector<std::string>& channels) override;

  std::expected<void, Failure> Close() override {
    if (closed_) return {};
    closed_ = true;
    natsConnection_Close(nc_.get());
    return {};
  }

  std::expected<std::string, Failure> StreamFor(const std::string& subject) {
    auto stream = streamFor(js_.get(), subject, replicas_, replicasGiven_);
    if (!stream) return std::unexpected(refusedOr(stream.error()));
    return stream;
  }

  // The refusal that ended the requests, in place of what they failed with after it.
  Failure refusedOr(Failure failure) const {
    if (auto refusal = refusals_->Refusal()) return Failure::Plain("nats: " + *refusal);
    return failure;
  }

 protected:
  Attempt publish(const Outgoing& event, Clock::duration left) override;

 private:
  int replicas_;
  bool replicasGiven_;
  Connection nc_;
  std::unique_ptr<RefusalWatch> refusals_;  // gone before the connection
  Context js_;
  std::string token_;
  bool closed_ = false;
};

Attempt JetStreamConn::publish(const Outgoing& event, Clock::duration left) {
  using Next = Attempt::Next;
  if (closed_) return {Next::GiveUp, Failure::Plain("nats: connection closed")};
  const std::string id = token_ + "-" + std::to_string(event.number);
  const auto wait = std::min<Clock::duration>(kAttemptAckWait, left);
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MsgId = id.c_str();
  po.MaxWait = std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
  jsPubAck* raw = nullptr;
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_Publish(&raw, js_.get(), Subject.c_str(), event.bytes.data(),
                            int(event.bytes.size()), &po, &code);
  PubAck ack(raw);
  if (s == NATS_OK) return {Next::Stored, std::nullopt};  // also when it was a repeat
  // The server refused the subject: trying again cannot help.
  if (refusals_->Refusal()) return {Next::GiveUp, refusedOr(NatsFailure(s))};
  // A replicated stream electing its leader has no responder for a few seconds.
  if (s == NATS_NO_RESPONDERS) return {Next::Pause, NatsFailure(s)};
  Failure failure = NatsFailure(s);
  if (!IsOutage(s)) return {Next::GiveUp, failure};
  return {s == NATS_TIMEOUT ? Next::Again : Next::Pause, failure};
}

std::expected<std::unique_ptr<Subscription>, Failure> JetStreamConn::Subscribe(
    const std::string& channel, MessageHandler handler, const SubscriptionOptions& opts) {
  if (closed_) return std::unexpected(Failure::Plain("nats: connection closed"));
  auto stream = StreamFor(channel);
  if (!stream) return std::unexpected(stream.error());
  const std::string durable = ConsumerNameFor(opts.DurableName, channel);
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream->c_str();
  so.ManualAck = true;
  so.Config.Durable = durable.c_str();
  so.Config.FilterSubject = channel.c_str();
  so.Config.DeliverPolicy = js_DeliverNew;
  so.Config.AckPolicy = js_AckExplicit;
  so.Config.MaxAckPending = kMaxAckPending;
  so.Config.AckWait = kConsumerAckWaitNs;

  auto ack = std::make_shared<AckInFlight>();
  auto sub = subscribe(js_.get(), channel, onMessage, std::move(handler), so, ack);
  if (!sub) return std::unexpected(refusedOr(sub.error()));
  return std::make_unique<JetStreamSubscription>(*sub, std::move(ack));
}

std::expected<std::unique_ptr<Subscription>, Failure> JetStreamConn::Watch(
    const std::string& channel, MessageHandler handler, From from) {
  if (closed_) return std::unexpected(Failure::Plain("nats: connection closed"));
  // Made as kelvo makes it, so that a watch begun before the first event still sees it.
  auto stream = StreamFor(channel);
  if (!stream) return std::unexpected(stream.error());
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream->c_str();
  so.Ordered = true;
  so.Config.FilterSubject = channel.c_str();
  so.Config.DeliverPolicy = deliverPolicyOf(from);

  auto sub = subscribe(js_.get(), channel, onWatched, std::move(handler), so);
  if (!sub) return std::unexpected(refusedOr(sub.error()));
  return std::make_unique<JetStreamWatch>(*sub);
}

std::expected<std::vector<std::optional<Message>>, Failure> JetStreamConn::Last(
    const std::vector<std::string>& channels) {
  if (closed_) return std::unexpected(Failure::Plain("nats: connection closed"));
  std::vector<std::optional<Message>> last;
  for (const std::string& channel : channels) {
    auto stream = capturingStream(js_.get(), channel);
    if (!stream) return std::unexpected(refusedOr(stream.error()));
    if (!*stream) {
      last.emplace_back();
      continue;
    }
    natsMsg* raw = nullptr;
    jsErrCode code = jsErrCode(0);
    natsStatus s =
        js_GetLastMsg(&raw, js_.get(), (*stream)->c_str(), channel.c_str(), nullptr, &code);
    Msg msg(raw);
    if (s == NATS_NOT_FOUND) {
      last.emplace_back();
      continue;
    }
    if (s != NATS_OK) return std::unexpected(refusedOr(apiFailure(js_.get(), s)));
    last.push_back(Message{
        .Sequence = natsMsg_GetSequence(raw),
        .Subject = natsMsg_GetSubject(raw),
        .Data = std::string(natsMsg_GetData(raw), std::size_t(natsMsg_GetDataLength(raw))),
        .Timestamp = natsMsg_GetTime(raw),
    });
  }
  return last;
}

std::string hexPrefix(std::string_view text, std::size_t digits) {
  return Sha1Hex(text).substr(0, digits);
}

}  // namespace

std::string StreamNameFor(std::string_view subject) {
  return "KELVO_" + hexPrefix(subject, 16);
}

std::string ConsumerNameFor(std::string_view durable, std::string_view channel) {
  auto outside = [](unsigned char c) {
    return !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
             c == '_' || c == '-');
  };
  std::string name(durable);
  const bool replaced = std::ranges::any_of(name, outside);
  std::ranges::replace_if(name, outside, '_');
  name += "-" + hexPrefix(channel, 12);
  // A name that needed no replacement keeps the consumer it always had. Any other would meet
  // its look-alikes ("team.a" and "team_a"), so it carries its own digest too, after a '_': a
  // name without replacement ends in '-' and 12 hex digits, which this one cannot.
  if (replaced) name += "_" + hexPrefix(durable, 12);
  return name;
}

std::expected<std::unique_ptr<Conn>, Failure> NewJetStreamConn(const ConnSettings& settings) {
  auto opts = NatsOptionsFor(text::ServerURLs(settings.url));
  if (!opts) return std::unexpected(opts.error());
  if (natsStatus s =
          natsOptions_SetCustomInboxPrefix(opts->get(), settings.choice.inboxPrefix.c_str());
      s != NATS_OK) {
    return std::unexpected(NatsFailure(s));
  }
  natsConnection* rawConn = nullptr;
  if (natsStatus s =
          ConnectRetryingAuthRefusal([&] { return natsConnection_Connect(&rawConn, opts->get()); });
      s != NATS_OK) {
    return std::unexpected(NatsFailure(s));
  }
  Connection nc(rawConn);
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = kApiWaitMs;
  jsCtx* rawJs = nullptr;
  if (natsStatus s = natsConnection_JetStream(&rawJs, nc.get(), &jo); s != NATS_OK) {
    return std::unexpected(NatsFailure(s));
  }
  Context js(rawJs);
  log::Debugf("connected to %s as %s", ConnectedURL(nc.get()), settings.clientId);
  auto conn = std::make_unique<JetStreamConn>(settings, std::move(nc), std::move(js));
  if (settings.subject.empty()) return conn;
  if (auto stream = conn->StreamFor(settings.subject); !stream) {
    return std::unexpected(stream.error());
  }
  return conn;
}

}  // namespace kelvo
