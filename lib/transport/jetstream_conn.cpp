#include "lib/transport/jetstream_conn.h"

#include <nats/nats.h>
#include <rapidjson/document.h>
#include <sys/random.h>

#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/log/default.h"
#include "lib/nats/credentials.h"
#include "lib/nats/nats_handle.h"
#include "lib/nats/nats_options.h"
#include "lib/nats/nats_status.h"
#include "lib/nats/refusals.h"
#include "lib/text/ascii.h"
#include "lib/text/hex.h"
#include "lib/text/server_list.h"
#include "lib/transport/identity.h"
#include "lib/transport/jetstream_message.h"
#include "lib/transport/waiting_record.h"

namespace kelvo {
namespace {

constexpr std::int64_t kApiWaitMs = 5000;  // stream and consumer requests
constexpr std::int64_t kStreamMaxMsgs = 100000;
constexpr int kMaxAckPending = 1024;
constexpr std::int64_t kConsumerAckWaitNs = 30'000'000'000;
// A stream or consumer request answered as by a cluster electing its leaders is tried again
// until this long after its first attempt.
constexpr auto kSetUpBudget = std::chrono::seconds(30);
constexpr auto kSetUpPause = std::chrono::milliseconds(500);
// How often a waiting gate asks whether its consumer is still there; once one is lost, how
// often making it again is tried.
constexpr auto kConsumerCheck = std::chrono::seconds(5);
constexpr auto kConsumerRemake = std::chrono::seconds(1);
// A publication nobody answers looks up its stream at most this often.
constexpr auto kStreamLookupGap = std::chrono::seconds(1);
// The wait for one publication's acknowledgement. A request cannot be moved to another server:
// one sent to a server that then falls silent is answered by nobody, and the link's pings leave
// that server within 6 s. Waiting a little longer than that sends the retry, with the same
// Nats-Msg-Id (so stored once), over the new link; the whole budget stays kSendBudget.
constexpr auto kAttemptAckWait = std::chrono::seconds(8);

// A cluster electing its meta or stream leader answers with a timeout or asks to be asked later;
// every other answer (a refusal, JetStream missing) stands.
bool transient(natsStatus s, jsErrCode code) {
  if (s == NATS_ERR) return code == JSClusterNotAvailErr || code == JSClusterNotLeaderErr;
  return s != NATS_CONNECTION_CLOSED && IsOutage(s);
}

// The set-up runs with the hang-up, interrupt and termination signals blocked (for the
// library's threads, which inherit the mask); one that came meanwhile ends the tries, so that
// the signal takes effect when the block ends rather than after the whole budget.
bool endingSignalPending() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGHUP) == 1 || sigismember(&pending, SIGINT) == 1 ||
         sigismember(&pending, SIGTERM) == 1;
}

std::int64_t millisecondsOf(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A new inbox under the connection's own prefix, so that a user limited to it can take what
// arrives there.
std::string inboxUnder(const std::string& prefix) {
  natsInbox* inbox = nullptr;
  if (natsInbox_Create(&inbox) != NATS_OK) return {};
  std::string name(inbox);
  natsInbox_Destroy(inbox);
  return prefix + name.substr(name.find('.'));
}

// What the server says of a stream asked for by name.
struct NamedStream {
  bool captures = false;  // the subject is one of its subjects
  std::int64_t replicas = 1;
};

// kelvo's own stream of a subject, asked for by its name: a lookup in a map on the server,
// where the subject search goes through every stream. A user may lack the permission for it
// (the least permissions need only the search), so the request is made here rather than by the
// library, whose wait a refusal would not end: a refused one says so within a slice of the
// wait, and the connection asks no more for that name.
class NameLookup {
 public:
  NameLookup(natsConnection* nc, RefusalWatch& refusals, std::string inboxPrefix)
      : nc_(nc), refusals_(refusals), inboxPrefix_(std::move(inboxPrefix)) {}

  // NATS_OK with *found; NATS_NOT_FOUND; NATS_NOT_PERMITTED when the user may not ask; else a
  // status as the library's requests give it (code set for NATS_ERR).
  natsStatus Info(const std::string& name, std::int64_t waitMs, jsErrCode& code, NamedStream& found,
                  const std::string& subject) {
    {
      std::lock_guard lock(mu_);
      if (refused_.contains(name)) return NATS_NOT_PERMITTED;
    }
    const std::string inbox = inboxUnder(inboxPrefix_);
    if (inbox.empty()) return NATS_NO_MEMORY;
    const std::string request = "$JS.API.STREAM.INFO." + name;
    // A user who may not take its own inboxes is refused the library's too, which says so.
    refusals_.Expect(inbox);
    refusals_.Expect(request);
    const std::uint64_t toleratedBefore = refusals_.Tolerations();
    natsSubscription* rawSub = nullptr;
    natsStatus s = natsConnection_SubscribeSync(&rawSub, nc_, inbox.c_str());
    NatsSubscription sub(rawSub);
    if (s == NATS_OK)
      s = natsConnection_PublishRequest(nc_, request.c_str(), inbox.c_str(), nullptr, 0);
    NatsMsg reply = nullptr;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    while (s == NATS_OK) {
      constexpr auto kSlice = std::chrono::milliseconds(10);
      const auto left = deadline - Clock::now();
      natsMsg* raw = nullptr;
      s = natsSubscription_NextMsg(
          &raw, sub.get(),
          std::max<std::int64_t>(1, millisecondsOf(std::min<Clock::duration>(kSlice, left))));
      reply.reset(raw);
      if (s != NATS_TIMEOUT) break;
      if (refusals_.Refused(request) || refusals_.Refused(inbox)) {
        std::lock_guard lock(mu_);
        refused_.insert(name);
        s = NATS_NOT_PERMITTED;
      } else if (refusals_.Tolerations() != toleratedBefore) {
        // Another refusal came meanwhile, perhaps under this one's text: the search decides,
        // and the name is asked for again next time.
        s = NATS_NOT_PERMITTED;
      } else if (Clock::now() < deadline) {
        s = NATS_OK;
      }
    }
    refusals_.Unexpect(request);
    refusals_.Unexpect(inbox);
    if (s != NATS_OK) return s;
    if (natsMsg_IsNoResponders(reply.get())) return NATS_NO_RESPONDERS;
    rapidjson::Document doc;
    doc.Parse(natsMsg_GetData(reply.get()), std::size_t(natsMsg_GetDataLength(reply.get())));
    if (doc.HasParseError() || !doc.IsObject()) return NATS_PROTOCOL_ERROR;
    if (auto error = doc.FindMember("error"); error != doc.MemberEnd()) {
      if (!error->value.IsObject()) return NATS_PROTOCOL_ERROR;
      auto errCode = error->value.FindMember("err_code");
      code = errCode != error->value.MemberEnd() && errCode->value.IsInt()
                 ? jsErrCode(errCode->value.GetInt())
                 : jsErrCode(0);
      return code == JSStreamNotFoundErr ? NATS_NOT_FOUND : NATS_ERR;
    }
    auto config = doc.FindMember("config");
    if (config == doc.MemberEnd() || !config->value.IsObject()) return NATS_PROTOCOL_ERROR;
    found = NamedStream{};
    if (auto subjects = config->value.FindMember("subjects");
        subjects != config->value.MemberEnd() && subjects->value.IsArray()) {
      for (const auto& each : subjects->value.GetArray()) {
        if (each.IsString() && subject == each.GetString()) found.captures = true;
      }
    }
    if (auto replicas = config->value.FindMember("num_replicas");
        replicas != config->value.MemberEnd() && replicas->value.IsInt64()) {
      found.replicas = std::max<std::int64_t>(1, replicas->value.GetInt64());
    }
    return NATS_OK;
  }

 private:
  natsConnection* nc_;
  RefusalWatch& refusals_;
  std::string inboxPrefix_;
  std::mutex mu_;
  std::set<std::string> refused_;  // the names this user may not ask for
};

// The stream and consumer requests of one step (a gate's set-up, a stream's lookup). They go on
// through transient answers until the step's budget, counted from its start, is spent: each
// request is tried at least once, later tries only within the budget, so that the step as a
// whole ends near it however many requests it makes. The first such answer of the connection
// is logged once.
class Api {
 public:
  Api(jsCtx* js, Clock::duration budget, std::atomic<bool>& warned, NameLookup* byName)
      : js_(js),
        budget_(budget),
        deadline_(Clock::now() + budget),
        warned_(warned),
        byName_(byName) {}

  jsCtx* js() const { return js_; }
  // Its requests stop trying again once *abandoned is set (null: never).
  void abandonedWith(const std::atomic<bool>* abandoned) { abandoned_ = abandoned; }

  // request(jsOptions&, jsErrCode&) -> natsStatus, with the options' wait cut to the budget;
  // alsoTransient(status) names one more answer to try again through.
  template <class Request, class Also = bool (*)(natsStatus)>
  natsStatus call(
      std::string_view what, Request&& request,
      Also alsoTransient = [](natsStatus) { return false; }) {
    bool first = true;
    while (true) {
      jsOptions o;
      jsOptions_Init(&o);
      const Clock::duration left = first ? budget_ : deadline_ - Clock::now();
      first = false;
      o.Wait = std::clamp<std::int64_t>(millisecondsOf(left), 1, kApiWaitMs);
      jsErrCode code = jsErrCode(0);
      natsStatus s = request(o, code);
      if (!(transient(s, code) || alsoTransient(s)) || Clock::now() + kSetUpPause >= deadline_ ||
          endingSignalPending() || abandoned()) {
        return s;
      }
      if (!warned_.exchange(true)) {
        log::Warningf("%s: %s; trying again for up to %ds", what, NatsFailure(s),
                      int(std::chrono::duration_cast<std::chrono::seconds>(budget_).count()));
      }
      std::this_thread::sleep_for(kSetUpPause);
      if (endingSignalPending() || abandoned()) return s;
    }
  }

  // The library only says "no responders" when no server of the account runs JetStream; the
  // account's own refusal comes with the server's text.
  Failure jetStreamMissing() {
    jsAccountInfo* raw = nullptr;
    jsErrCode code = jsErrCode(0);
    natsStatus s = js_GetAccountInfo(&raw, js_, nullptr, &code);
    JsAccountInfo info(raw);
    if (s == NATS_OK || s == NATS_NO_RESPONDERS) {
      return Failure::Plain("nats: JetStream not enabled on the server");
    }
    return NatsFailure(s);
  }

  // A JetStream request's failure; the text of NATS_ERR is the server's (or the library's).
  Failure failure(natsStatus s) {
    if (s == NATS_NO_RESPONDERS) return jetStreamMissing();
    return NatsFailure(s);
  }

  // The stream that captures subject, if any: kelvo's own, asked for by name, when it exists;
  // else the one the subject search finds. nats-server refuses a stream whose subjects overlap
  // another's, so no other stream captures a subject that kelvo's own stream of it has. Where
  // the answer by name is not clear (an error, a stream of that name without the subject, a
  // user who may not ask), the search decides. *replicas: those of kelvo's stream, when the
  // answer by name gave them.
  std::expected<std::optional<std::string>, Failure> capturingStream(
      const std::string& subject, std::optional<std::int64_t>* replicas = nullptr) {
    if (byName_ != nullptr) {
      const std::string name = StreamNameFor(subject);
      NamedStream named;
      natsStatus s = call("the stream lookup for " + subject, [&](jsOptions& o, jsErrCode& code) {
        return byName_->Info(name, o.Wait, code, named, subject);
      });
      if (s == NATS_OK && named.captures) {
        if (replicas != nullptr) *replicas = named.replicas;
        return name;
      }
    }
    jsStreamNamesList* raw = nullptr;
    natsStatus s = call("the stream lookup for " + subject, [&](jsOptions& o, jsErrCode& code) {
      o.Stream.Info.SubjectsFilter = subject.c_str();
      return js_StreamNames(&raw, js_, &o, &code);
    });
    JsStreamNamesList names(raw);
    if (s == NATS_NOT_FOUND) return std::nullopt;
    if (s != NATS_OK) return std::unexpected(failure(s));
    if (names == nullptr || names->Count == 0) return std::nullopt;
    return std::string(names->List[0]);
  }

  natsStatus addStream(const std::string& subject, const std::string& name, int replicas) {
    const std::string description = "kelvo events on " + subject;
    const char* subjects[] = {subject.c_str()};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = name.c_str();
    config.Description = description.c_str();
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    config.Retention = js_LimitsPolicy;
    config.MaxMsgs = kStreamMaxMsgs;
    config.Discard = js_DiscardOld;
    config.Replicas = replicas;
    return call("making stream " + name + " for " + subject, [&](jsOptions& o, jsErrCode& code) {
      jsStreamInfo* raw = nullptr;
      natsStatus s = js_AddStream(&raw, js_, &config, &o, &code);
      JsStreamInfo info(raw);
      return s;
    });
  }

  // A stream of kelvo's that exists keeps its replicas whatever KELVO_STREAM_REPLICAS asks now:
  // kelvo changes no stream it finds, and changing one's replicas is an operator's decision (the
  // servers must have room for them). Said each run, as a WARNING, since the events are then
  // kept on fewer (or more) servers than the site asked for.
  void checkReplicas(const std::string& subject, const std::string& name, int replicas) {
    jsStreamInfo* raw = nullptr;
    jsErrCode code = jsErrCode(0);
    natsStatus s = js_GetStreamInfo(&raw, js_, name.c_str(), nullptr, &code);
    JsStreamInfo info(raw);
    if (s != NATS_OK || info == nullptr || info->Config == nullptr) return;
    warnOfReplicas(subject, name, std::max<std::int64_t>(1, info->Config->Replicas), replicas);
  }

  static void warnOfReplicas(const std::string& subject, const std::string& name, std::int64_t has,
                             int replicas) {
    if (has == replicas) return;
    log::Warningf(
        "stream %s for %s has %d replica%s, not the %d of KELVO_STREAM_REPLICAS: kelvo "
        "does not change a stream that exists (an operator can: nats stream edit %s "
        "--replicas %d)",
        name, subject, has, has == 1 ? "" : "s", replicas, name, replicas);
  }

  // The stream of subject: an operator's when one captures it, used as it is; else kelvo's own
  // (then *made says whether this call made it). Another instance may make the same stream at
  // the same moment, and on a cluster a create can time out although the stream was made, so a
  // failed create is followed by another look. checkReplicasOfFound: KELVO_STREAM_REPLICAS was
  // given, so a stream of kelvo's found with other replicas is worth a line.
  std::expected<std::string, Failure> streamFor(const std::string& subject, int replicas,
                                                bool checkReplicasOfFound = false,
                                                bool* made = nullptr) {
    std::optional<std::int64_t> has;
    auto found = capturingStream(subject, &has);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      if (checkReplicasOfFound && **found == StreamNameFor(subject)) {
        if (has) {
          warnOfReplicas(subject, **found, *has, replicas);
        } else {
          checkReplicas(subject, **found, replicas);
        }
      }
      return **found;
    }
    const std::string name = StreamNameFor(subject);
    natsStatus s = addStream(subject, name, replicas);
    if (s == NATS_OK) {
      if (made != nullptr) *made = true;
      return name;
    }
    Failure failed = failure(s);
    auto again = capturingStream(subject);
    if (again && *again) return **again;
    return std::unexpected(Failure::Plain("could not make stream " + name + " for " + subject +
                                          ": " + failed.String()));
  }

 private:
  jsCtx* js_;
  Clock::duration budget_;
  Clock::time_point deadline_;
  std::atomic<bool>& warned_;
  NameLookup* byName_;  // null: the subject search alone
  const std::atomic<bool>* abandoned_ = nullptr;

  bool abandoned() const { return abandoned_ != nullptr && abandoned_->load(); }
};

// A link of the set-up's own, for the stream and consumer requests of one gate at a time.
// Refusals on it are watched as on the run's link, and end only its own requests.
struct SetUpLane {
  NatsConnection nc;
  std::unique_ptr<RefusalWatch> refusals;  // gone before the connection
  JsCtx js;
  std::unique_ptr<NameLookup> byName;

  Failure refusedOr(Failure failure) const {
    if (auto refusal = refusals->Refusal()) return Failure::Plain("nats: " + *refusal);
    return failure;
  }
};

// nats-server takes the requests of one connection one after another, and moving a consumer to
// a new deliver subject writes its configuration to the store before the next request of that
// connection is read; the other requests of a gate are answered from memory. A run of many
// gates therefore spreads its requests over links of the set-up's own, one for every
// kGatesPerLane gates it asked for, up to kMaxLanes, made by the request threads as they need
// them. The subscriptions and acknowledgements stay on the run's link, and a gate's move waits
// until the server has its subscription (subscribeGate).
class SetUpLanes {
 public:
  static constexpr std::size_t kGatesPerLane = 12;
  static constexpr std::size_t kMaxLanes = 7;

  explicit SetUpLanes(ConnSettings settings) : settings_(std::move(settings)) {}

  // A lane to itself for one gate's requests, while `requested` gates have been asked for;
  // null: the run's own link, shared.
  SetUpLane* Take(std::size_t requested) {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        SetUpLane* lane = free_.back();
        free_.pop_back();
        return lane;
      }
      const std::size_t wanted = std::min(kMaxLanes, requested / kGatesPerLane);
      if (failed_ || retired_ || lanes_.size() + opening_ >= wanted) return nullptr;
      ++opening_;
    }
    auto lane = open();
    std::lock_guard lock(mu_);
    --opening_;
    if (!lane) {
      failed_ = true;  // the run's link serves: a site that refuses one more would refuse all
      return nullptr;
    }
    lanes_.push_back(std::move(lane));
    return lanes_.back().get();
  }

  void Give(SetUpLane* lane) {
    // One closed by a refusal would fail every later gate with it.
    if (lane == nullptr || lane->refusals->Refusal()) return;
    std::lock_guard lock(mu_);
    free_.push_back(lane);
  }

  // The lanes, once no request needs them; none are made after.
  std::vector<std::unique_ptr<SetUpLane>> Retire() {
    std::lock_guard lock(mu_);
    retired_ = true;
    free_.clear();
    return std::move(lanes_);
  }

 private:
  std::unique_ptr<SetUpLane> open() {
    auto link = ConnectJetStream(settings_, kApiWaitMs);
    if (!link) {
      log::Debugf("set-up link not made, the run's own takes its requests: %s", link.error());
      return nullptr;
    }
    auto lane = std::make_unique<SetUpLane>();
    lane->nc = std::move(link->nc);
    lane->refusals =
        std::make_unique<RefusalWatch>(lane->nc.get(), settings_.choice.inboxPrefix, "");
    lane->js = std::move(link->js);
    lane->byName =
        std::make_unique<NameLookup>(lane->nc.get(), *lane->refusals, settings_.choice.inboxPrefix);
    return lane;
  }

  const ConnSettings settings_;
  std::mutex mu_;
  std::vector<std::unique_ptr<SetUpLane>> lanes_;
  std::vector<SetUpLane*> free_;
  std::size_t opening_ = 0;
  bool failed_ = false;
  bool retired_ = false;
};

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

// The acknowledgement as the server answers it (as natsMsg_AckSync makes it, which takes only
// messages of the library's own JetStream subscriptions, and a gate's is a plain one).
natsStatus ackSync(natsConnection* nc, natsMsg* msg) {
  natsMsg* raw = nullptr;
  natsStatus s = natsConnection_RequestString(&raw, nc, natsMsg_GetReply(msg), "+ACK", kApiWaitMs);
  NatsMsg reply(raw);
  return s;
}

// Acknowledged after the handler, whatever it did with the message, so that it is not
// delivered again. The server's answer is awaited: an acknowledgement it refuses (a user
// without the permission) would otherwise go unnoticed, and the same message would open the
// gate of the next run too.
void onMessage(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  auto* delivery = static_cast<Delivery*>(closure);
  // Only the consumer's deliveries carry the subject of their acknowledgement.
  if (natsMsg_GetReply(msg) == nullptr || *natsMsg_GetReply(msg) == '\0') {
    natsMsg_Destroy(msg);
    return;
  }
  delivery->ack->Begin();
  const Message message = JetStreamMessageOf(msg);
  delivery->handler(message);
  if (natsStatus s = ackSync(nc, msg); s != NATS_OK) {
    log::Warningf("could not acknowledge message %v: %s; the server will deliver it again", message,
                  NatsFailure(s));
  }
  natsMsg_Destroy(msg);
  delivery->ack->End();
}

// A watch's consumer takes no acknowledgements.
void onWatched(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  static_cast<Delivery*>(closure)->handler(JetStreamMessageOf(msg));
  natsMsg_Destroy(msg);
}

void onDeliveryComplete(void* closure) {
  delete static_cast<Delivery*>(closure);
}

// A watch's subscription (an ordered consumer of the library's), whose deliveries go through
// onWatched to handler; the consumer request goes on through a cluster's elections like the
// stream requests.
std::expected<natsSubscription*, Failure> subscribe(Api& api, const std::string& channel,
                                                    MessageHandler handler,
                                                    jsSubOptions& subscribeOptions) {
  auto* delivery = new Delivery{std::move(handler), nullptr};
  natsSubscription* sub = nullptr;
  natsStatus s = api.call("the consumer of " + channel, [&](jsOptions& o, jsErrCode& code) {
    return js_Subscribe(&sub, api.js(), channel.c_str(), onWatched, delivery, &o, &subscribeOptions,
                        &code);
  });
  if (s != NATS_OK) {
    delete delivery;
    return std::unexpected(api.failure(s));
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

// Where a gate's consumer begins: at new messages, or at a time (KELVO_WAIT_MAX_AGE). The
// server refuses to change where a consumer that exists begins, so one found is asked for with
// its own.
struct GateStart {
  jsDeliverPolicy policy = js_DeliverNew;
  std::int64_t time = 0;  // js_DeliverByStartTime: nanoseconds since the Unix epoch
};

GateStart gateStartFor(std::chrono::milliseconds ago) {
  if (ago.count() <= 0) return {};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto from = std::chrono::duration_cast<std::chrono::nanoseconds>(now - ago).count();
  return {js_DeliverByStartTime, std::max<std::int64_t>(1, from)};
}

// Whose a gate's consumer is, kept on the server while no run waits: the edge of the chain.
std::string gateDescription(const std::string& subject, const std::string& channel) {
  return "kelvo gate: " + subject + " waits for " + channel;
}

// A gate's consumer settings: the same when it is made again, so that the next run binds to it.
void gateConsumerConfig(jsConsumerConfig& config, const std::string& durable,
                        const std::string& channel, const std::string& description,
                        const GateStart& start = {}) {
  config.Durable = durable.c_str();
  config.Description = description.c_str();
  config.FilterSubject = channel.c_str();
  config.DeliverPolicy = start.policy;
  if (start.policy == js_DeliverByStartTime) config.OptStartTime = start.time;
  config.AckPolicy = js_AckExplicit;
  config.MaxAckPending = kMaxAckPending;
  config.AckWait = kConsumerAckWaitNs;
}

// The library's refusal of a second subscriber on a gate's consumer, in its words.
constexpr std::string_view kBound = "consumer is already bound to a subscription";

// A gate's consumer as the set-up found it under its name.
struct FoundConsumer {
  bool exists = false;
  bool bound = false;   // a subscription takes its deliveries
  GateStart start;      // its own, when it exists
  std::string deliver;  // its deliver subject, when it exists
};

natsStatus findConsumer(Api& api, const std::string& stream, const std::string& durable,
                        const std::string& channel, FoundConsumer& found) {
  jsConsumerInfo* raw = nullptr;
  natsStatus s = api.call("the consumer of " + channel, [&](jsOptions& o, jsErrCode& code) {
    return js_GetConsumerInfo(&raw, api.js(), stream.c_str(), durable.c_str(), &o, &code);
  });
  JsConsumerInfo info(raw);
  found = {};
  if (s == NATS_NOT_FOUND) return NATS_OK;
  if (s != NATS_OK) return s;
  found.exists = true;
  found.bound = info->PushBound;
  if (const jsConsumerConfig* config = info->Config; config != nullptr) {
    found.start = {config->DeliverPolicy, config->OptStartTime};
    if (config->DeliverSubject != nullptr) found.deliver = config->DeliverSubject;
  }
  return NATS_OK;
}

// Where a gate's consumer was put.
struct Placement {
  natsStatus status = NATS_OK;
  bool made = false;   // it did not exist before: it begins now
  bool bound = false;  // another subscription holds it (status NATS_ERR)
  // Not empty: the consumer could not be moved, and delivers here as it did.
  std::string kept;
};

// Makes the gate's consumer, or moves one that nobody holds, to deliver, with the description
// of this run's gate. A run that froze and came back after the server dropped it subscribes
// again on the deliver subject it had, so a run that takes its consumer over moves it to a
// subject of its own: else both would open on one success. The subscription on deliver is made
// before, so that the stored messages it is owed arrive at once. A consumer that cannot be
// changed (nats-server 2.9 refuses every change to one that begins at a time) is bound as it
// is. An answer that another run made or took the consumer between the lookup and the change
// is looked at again, once.
Placement placeConsumer(Api& api, const std::string& stream, const std::string& durable,
                        const std::string& channel, const std::string& description,
                        const std::string& deliver, std::chrono::milliseconds startAgo) {
  for (int round = 0;; ++round) {
    Placement placed;
    FoundConsumer found;
    placed.status = findConsumer(api, stream, durable, channel, found);
    if (placed.status != NATS_OK) return placed;
    placed.made = !found.exists;
    if (found.bound) {
      placed.bound = true;
      placed.status = NATS_ERR;
      return placed;
    }
    const GateStart start = found.exists ? found.start : gateStartFor(startAgo);
    jsConsumerConfig config;
    jsConsumerConfig_Init(&config);
    gateConsumerConfig(config, durable, channel, description, start);
    config.DeliverSubject = deliver.c_str();
    jsErrCode failedWith = jsErrCode(0);
    placed.status = api.call("the consumer of " + channel, [&](jsOptions& o, jsErrCode& code) {
      jsConsumerInfo* raw = nullptr;
      natsStatus r = js_AddConsumer(&raw, api.js(), stream.c_str(), &config, &o, &code);
      JsConsumerInfo info(raw);
      failedWith = code;
      return r;
    });
    if (placed.status != NATS_ERR || failedWith == jsErrCode(0)) return placed;
    const bool takenMeanwhile = failedWith == JSConsumerNameExistErr || placed.made;
    if (takenMeanwhile && round == 0) continue;
    if (found.exists && !found.deliver.empty() && !takenMeanwhile) {
      log::Debugf("could not move the consumer of %s: %s", channel, api.failure(placed.status));
      placed.status = NATS_OK;
      placed.kept = found.deliver;
    }
    return placed;
  }
}

// One gate's consumer as its check knows it; shared by the subscription and the check.
struct GateConsumer {
  std::string channel;
  std::string durable;
  std::string deliver;     // the subject the subscription takes the deliveries on
  std::string stream;      // the check's own: where the consumer was last made
  bool lost = false;       // the check's own
  bool takenOver = false;  // the check's own: another run moved the consumer to its subject
  std::string description;
  std::atomic<bool> closed = false;
  // Where a consumer made again begins, as a new one does (KELVO_WAIT_MAX_AGE).
  std::chrono::milliseconds startAgo{0};
  bool madeNow = false;      // no consumer of its name existed before the subscription
  std::string subscribedIn;  // the stream at the subscription, as the waiting record names it
};

class JetStreamSubscription final : public Subscription {
 public:
  JetStreamSubscription(natsSubscription* sub, std::shared_ptr<GateConsumer> gate,
                        std::shared_ptr<AckInFlight> ack)
      : sub_(sub), gate_(std::move(gate)), ack_(std::move(ack)) {}
  ~JetStreamSubscription() override { IgnoreError(Close()); }

  bool MadeNow() const override { return gate_ != nullptr && gate_->madeNow; }

  // The gate's check, once the consumer is in place.
  void Watched(std::shared_ptr<GateConsumer> gate) { gate_ = std::move(gate); }

  // A plain subscription: closing it leaves the consumer (and its position) on the server.
  std::expected<void, Failure> Close() override {
    if (gate_ != nullptr) gate_->closed = true;
    if (sub_ == nullptr) return {};
    // The acknowledgement's own wait, and a margin for the handler before it.
    ack_->AwaitEnd(std::chrono::milliseconds(kApiWaitMs) + std::chrono::seconds(1));
    natsSubscription_Destroy(sub_);
    sub_ = nullptr;
    return {};
  }

 private:
  natsSubscription* sub_;
  std::shared_ptr<GateConsumer> gate_;
  std::shared_ptr<AckInFlight> ack_;
};

class JetStreamConn final : public Conn {
 public:
  JetStreamConn(const ConnSettings& settings, NatsConnection nc, JsCtx js)
      : Conn(settings.subject),
        replicas_(settings.choice.streamReplicas),
        replicasGiven_(settings.choice.replicasGiven),
        inboxPrefix_(settings.choice.inboxPrefix),
        nc_(std::move(nc)),
        refusals_(std::make_unique<RefusalWatch>(nc_.get(), settings.choice.inboxPrefix,
                                                 settings.subject)),
        js_(std::move(js)),
        byName_(nc_.get(), *refusals_, settings.choice.inboxPrefix),
        token_(runToken()),
        host_(settings.host),
        lanes_(settings) {}
  ~JetStreamConn() override { IgnoreError(Close()); }

  std::expected<std::unique_ptr<Subscription>, Failure> Subscribe(
      const std::string& channel, MessageHandler handler, const SubscriptionOptions& opts) override;
  // The failure's line waits for the await, so that only the gate that ends the run has one.
  std::unique_ptr<PendingSubscription> Request(const std::string& channel, MessageHandler handler,
                                               const SubscriptionOptions& opts) override;
  std::expected<std::unique_ptr<Subscription>, Failure> Watch(const std::string& channel,
                                                              MessageHandler handler,
                                                              From from) override;
  // Read straight from the stream that captures each channel; none holds nothing.
  std::expected<std::vector<std::optional<Message>>, Failure> Last(
      const std::vector<std::string>& channels) override;
  void ShowWaiting(const std::vector<WaitingGate>& gates, const SubscriptionOptions& opts) override;
  void StopWaiting() override {
    if (waiting_) waiting_->Stop();
  }

  // The connection is closed before the check is joined, so that a request of the check's in
  // flight ends at once rather than after its wait. The waiting run's record is taken back
  // first, unless the server does not answer for it.
  std::expected<void, Failure> Close() override {
    if (closed_) return {};
    closed_ = true;
    if (waiting_) static_cast<void>(waiting_->Finish());
    {
      std::lock_guard lock(checkMu_);
      stop_ = true;
    }
    checkWake_.notify_all();
    natsConnection_Close(nc_.get());
    if (check_.joinable()) check_.join();
    waiting_.reset();
    lanes_.Retire();
    retiredLanes_.clear();
    return {};
  }

  std::expected<std::string, Failure> StreamFor(const std::string& subject) {
    auto stream = setUp().streamFor(subject, replicas_, replicasGiven_);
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
  // Requests before the launch (and kelvo-events's), tried through elections.
  Api setUp() { return Api(js_.get(), kSetUpBudget, warnedTransient_, &byName_); }
  // The check's and the publisher's: within one wait and without a line, since they try again
  // on their own.
  Api once(Clock::duration wait = std::chrono::milliseconds(kApiWaitMs)) {
    return Api(js_.get(), wait, quiet_, &byName_);
  }
  // No stream takes the subject (deleted, or a server back without its store): found or made
  // again; true when one takes it now.
  bool findStreamAgain(Clock::duration left);
  // A gate's subscription, safe to run beside others of the connection.
  // abandoned (may be null): set when the answer no longer matters. lane (may be null): the
  // link of its stream and consumer requests, when not the run's.
  PendingSubscription::Outcome subscribeGate(const std::string& channel, MessageHandler handler,
                                             const SubscriptionOptions& opts,
                                             const std::atomic<bool>* abandoned,
                                             SetUpLane* lane = nullptr);
  // Once every gate asked for is answered, the set-up's links are closed by the check.
  void retireLanes();
  void watchGate(std::shared_ptr<GateConsumer> gate);
  void check();
  void checkGate(GateConsumer& gate);

  int replicas_;
  bool replicasGiven_;
  std::string inboxPrefix_;
  NatsConnection nc_;
  std::unique_ptr<RefusalWatch> refusals_;  // gone before the connection
  JsCtx js_;
  NameLookup byName_;
  std::string token_;
  std::string host_;
  bool closed_ = false;
  std::atomic<bool> warnedTransient_ = false;
  std::atomic<bool> quiet_ = true;
  Clock::time_point lastLookup_{};

  std::mutex checkMu_;
  std::condition_variable checkWake_;
  bool stop_ = false;
  std::vector<std::shared_ptr<GateConsumer>> gates_;
  std::thread check_;  // started with the first gate

  std::unique_ptr<WaitingRecord> waiting_;  // from the first ShowWaiting on

  SetUpLanes lanes_;
  std::atomic<std::size_t> requested_ = 0;                // gates asked for through Request
  std::atomic<std::size_t> unanswered_ = 0;               // of those, not answered yet
  std::vector<std::unique_ptr<SetUpLane>> retiredLanes_;  // under checkMu_, for the check to close
};

bool JetStreamConn::findStreamAgain(Clock::duration left) {
  const auto now = Clock::now();
  if (now - lastLookup_ < kStreamLookupGap) return false;
  lastLookup_ = now;
  // A stream electing its leader is still listed; only one that no longer exists is made.
  bool made = false;
  auto stream = once(std::min<Clock::duration>(left, std::chrono::milliseconds(kApiWaitMs)))
                    .streamFor(Subject, replicas_, false, &made);
  if (!stream) return false;
  if (made) log::Infof("no stream took %s; made stream %s again", Subject, *stream);
  return made;
}

Attempt JetStreamConn::publish(const Outgoing& event, Clock::duration left) {
  using Next = Attempt::Next;
  if (closed_) return {Next::GiveUp, Failure::Plain("nats: connection closed")};
  const std::string id = token_ + "-" + std::to_string(event.number);
  const auto wait = std::min<Clock::duration>(kAttemptAckWait, left);
  jsPubOptions publishOptions;
  jsPubOptions_Init(&publishOptions);
  publishOptions.MsgId = id.c_str();
  publishOptions.MaxWait = std::max<std::int64_t>(1, millisecondsOf(wait));
  natsMsg* rawMsg = nullptr;
  natsStatus s = natsMsg_Create(&rawMsg, Subject.c_str(), nullptr, event.bytes.data(),
                                int(event.bytes.size()));
  NatsMsg msg(rawMsg);
  if (s == NATS_OK) s = natsMsgHeader_Set(msg.get(), kRunHeader, token_.c_str());
  if (s == NATS_OK && !host_.empty()) s = natsMsgHeader_Set(msg.get(), kHostHeader, host_.c_str());
  if (s == NATS_OK && !event.notes.after.empty()) {
    s = natsMsgHeader_Set(msg.get(), kAfterHeader, event.notes.after.c_str());
  }
  if (s == NATS_OK && event.notes.elapsedMs) {
    s = natsMsgHeader_Set(msg.get(), kElapsedHeader,
                          std::to_string(*event.notes.elapsedMs).c_str());
  }
  if (s != NATS_OK) return {Next::GiveUp, NatsFailure(s)};
  jsPubAck* raw = nullptr;
  jsErrCode code = jsErrCode(0);
  s = js_PublishMsg(&raw, js_.get(), msg.get(), &publishOptions, &code);
  JsPubAck ack(raw);
  if (s == NATS_OK) return {Next::Stored, std::nullopt};  // also when it was a repeat
  // The server refused the subject: trying again cannot help.
  if (refusals_->Refusal()) return {Next::GiveUp, refusedOr(NatsFailure(s))};
  // A replicated stream electing its leader has no responder for a few seconds; neither has a
  // subject whose stream is gone.
  if (s == NATS_NO_RESPONDERS) {
    Failure failure = NatsFailure(s);
    return {findStreamAgain(left) ? Next::Again : Next::Pause, failure};
  }
  Failure failure = NatsFailure(s);
  if (!IsOutage(s)) return {Next::GiveUp, failure};
  return {s == NATS_TIMEOUT ? Next::Again : Next::Pause, failure};
}

PendingSubscription::Outcome JetStreamConn::subscribeGate(const std::string& channel,
                                                          MessageHandler handler,
                                                          const SubscriptionOptions& opts,
                                                          const std::atomic<bool>* abandoned,
                                                          SetUpLane* lane) {
  if (closed_) return {std::unexpected(Failure::Plain("nats: connection closed")), {}};
  Api api = lane == nullptr
                ? setUp()
                : Api(lane->js.get(), kSetUpBudget, warnedTransient_, lane->byName.get());
  api.abandonedWith(abandoned);
  // A refusal on the lane ended only the lane's requests; one on the run's link ended all.
  auto refusedOr = [&](Failure failure) {
    if (lane != nullptr) failure = lane->refusedOr(std::move(failure));
    return this->refusedOr(std::move(failure));
  };
  auto stream = api.streamFor(channel, replicas_);
  if (!stream) return {std::unexpected(refusedOr(stream.error())), {}};
  const std::string durable = ConsumerNameFor(opts.DurableName, channel);
  const std::string deliver = inboxUnder(inboxPrefix_);
  if (deliver.empty()) return {std::unexpected(NatsFailure(NATS_NO_MEMORY)), {}};

  // A plain subscription on a deliver subject of kelvo's own: the library's JetStream subscribe
  // would ask for the consumer's information once more, after the lookup that decides whether
  // it may be moved, and closing a plain one never deletes the consumer.
  auto ack = std::make_shared<AckInFlight>();
  auto subscribeOn = [&](const std::string& subject)
      -> std::expected<std::unique_ptr<JetStreamSubscription>, Failure> {
    auto* delivery = new Delivery{handler, ack};
    natsSubscription* raw = nullptr;
    if (natsStatus s =
            natsConnection_Subscribe(&raw, nc_.get(), subject.c_str(), onMessage, delivery);
        s != NATS_OK) {
      delete delivery;
      return std::unexpected(refusedOr(NatsFailure(s)));
    }
    // The handler can still run after the close returns; the delivery is freed after its last
    // run.
    natsSubscription_SetOnCompleteCB(raw, onDeliveryComplete, delivery);
    return std::make_unique<JetStreamSubscription>(raw, nullptr, ack);
  };
  auto sub = subscribeOn(deliver);
  if (!sub) return {std::unexpected(sub.error()), {}};
  // A move made on a lane can reach the server before the run's link has given it the
  // subscription, and a consumer moved so has been seen to deliver nothing. The answer to a ping
  // on the run's link says the server has the subscription; without one, the move goes ahead.
  if (lane != nullptr) {
    if (natsStatus s = natsConnection_FlushTimeout(nc_.get(), kApiWaitMs); s != NATS_OK) {
      log::Debugf("the subscription of the gate on %s not confirmed: %s", channel, NatsFailure(s));
    }
  }

  const std::string description = gateDescription(Subject, channel);
  const Placement placed =
      placeConsumer(api, *stream, durable, channel, description, deliver, opts.FirstStartAgo);
  if (placed.bound) {
    return {std::unexpected(Failure::Plain("nats: " + std::string(kBound))),
            [channel, durable, stream = *stream] {
              log::Noticef(
                  "another run holds the gate on %s: consumer %s of stream %s waits for it (a run "
                  "that froze keeps it until the server closes its connection as stale)",
                  channel, durable, stream);
            }};
  }
  if (placed.status != NATS_OK) return {std::unexpected(refusedOr(api.failure(placed.status))), {}};
  if (!placed.kept.empty()) {
    IgnoreError((*sub)->Close());
    sub = subscribeOn(placed.kept);
    if (!sub) return {std::unexpected(sub.error()), {}};
  }
  auto gate = std::make_shared<GateConsumer>();
  gate->channel = channel;
  gate->durable = durable;
  gate->deliver = placed.kept.empty() ? deliver : placed.kept;
  gate->stream = *stream;
  gate->description = description;
  gate->startAgo = opts.FirstStartAgo;
  gate->madeNow = placed.made;
  gate->subscribedIn = *stream;
  (*sub)->Watched(gate);
  watchGate(std::move(gate));
  return {std::move(*sub), {}, placed.made};
}

std::expected<std::unique_ptr<Subscription>, Failure> JetStreamConn::Subscribe(
    const std::string& channel, MessageHandler handler, const SubscriptionOptions& opts) {
  auto outcome = subscribeGate(channel, std::move(handler), opts, nullptr);
  if (!outcome.result && outcome.failureLine) outcome.failureLine();
  return std::move(outcome.result);
}

std::unique_ptr<PendingSubscription> JetStreamConn::Request(const std::string& channel,
                                                            MessageHandler handler,
                                                            const SubscriptionOptions& opts) {
  ++requested_;
  ++unanswered_;
  return std::make_unique<PendingSubscription>([this, channel, handler = std::move(handler),
                                                opts](const std::atomic<bool>& abandoned) mutable {
    SetUpLane* lane = lanes_.Take(requested_);
    auto outcome = subscribeGate(channel, std::move(handler), opts, &abandoned, lane);
    lanes_.Give(lane);
    if (--unanswered_ == 0) retireLanes();
    return outcome;
  });
}

void JetStreamConn::retireLanes() {
  auto lanes = lanes_.Retire();
  if (lanes.empty()) return;
  {
    std::lock_guard lock(checkMu_);
    for (auto& lane : lanes) retiredLanes_.push_back(std::move(lane));
  }
  checkWake_.notify_all();
}

void JetStreamConn::ShowWaiting(const std::vector<WaitingGate>& gates,
                                const SubscriptionOptions& opts) {
  if (closed_) return;
  std::vector<WaitingRecord::Gate> shown;
  {
    std::lock_guard lock(checkMu_);
    for (const WaitingGate& each : gates) {
      WaitingRecord::Gate gate{.channel = each.channel,
                               .consumer = ConsumerNameFor(opts.DurableName, each.channel),
                               .openedBy = each.openedBy};
      for (const auto& consumer : gates_) {
        if (consumer->durable == gate.consumer) gate.stream = consumer->subscribedIn;
      }
      shown.push_back(std::move(gate));
    }
  }
  if (!waiting_) {
    waiting_ = std::make_unique<WaitingRecord>(
        nc_.get(), *refusals_,
        WaitingRecord::Run{.run = token_,
                           .subject = Subject,
                           .durable = opts.DurableName,
                           .host = host_,
                           .pid = int(getpid()),
                           .since = std::chrono::system_clock::now()},
        replicas_);
  }
  waiting_->Show(std::move(shown));
}

void JetStreamConn::watchGate(std::shared_ptr<GateConsumer> gate) {
  std::lock_guard lock(checkMu_);
  gates_.push_back(std::move(gate));
  if (check_.joinable()) return;
  try {
    // Born with the relayed signals blocked, as the library's threads are (Subscribe runs
    // under the block).
    check_ = std::thread([this] { check(); });
  } catch (const std::system_error& e) {
    log::Warningf("could not start the check of the gates' consumers: %s", e.what());
  }
}

// The gates' check: a consumer deleted by an operator, or lost with a server's store, would
// leave its gate waiting for ever without a word. Asked after at every interval, it is made
// again under the same name, with the same settings, on the same deliver subject, so that the
// subscription goes on receiving.
void JetStreamConn::check() {
  auto interval = kConsumerCheck;
  while (true) {
    std::vector<std::shared_ptr<GateConsumer>> gates;
    {
      std::unique_lock lock(checkMu_);
      const auto due = Clock::now() + interval;
      while (!stop_) {
        if (!retiredLanes_.empty()) {
          auto lanes = std::move(retiredLanes_);
          retiredLanes_.clear();
          lock.unlock();
          lanes.clear();  // a link's close waits for its threads
          lock.lock();
          continue;
        }
        if (checkWake_.wait_until(lock, due) == std::cv_status::timeout) break;
      }
      if (stop_) return;
      std::erase_if(gates_, [](const auto& g) { return g->closed.load(); });
      gates = gates_;
    }
    bool anyLost = false;
    for (const auto& gate : gates) {
      {
        std::lock_guard lock(checkMu_);
        if (stop_) return;
      }
      if (gate->closed) continue;
      checkGate(*gate);
      anyLost = anyLost || gate->lost;
    }
    interval = anyLost ? kConsumerRemake : kConsumerCheck;
  }
}

void JetStreamConn::checkGate(GateConsumer& gate) {
  if (!gate.lost) {
    jsOptions o;
    jsOptions_Init(&o);
    o.Wait = kApiWaitMs;
    jsConsumerInfo* raw = nullptr;
    jsErrCode code = jsErrCode(0);
    natsStatus s =
        js_GetConsumerInfo(&raw, js_.get(), gate.stream.c_str(), gate.durable.c_str(), &o, &code);
    JsConsumerInfo info(raw);
    if (s == NATS_OK) {
      const char* deliver = info->Config != nullptr ? info->Config->DeliverSubject : nullptr;
      if (!gate.takenOver && deliver != nullptr && gate.deliver != deliver) {
        gate.takenOver = true;
        log::Warningf("another run took the gate on %s over: consumer %s delivers to it now",
                      gate.channel, gate.durable);
      }
      return;
    }
    // Anything but a clear "not found" (an outage, an election) says nothing of the consumer.
    // The library gives a missing consumer as NOT_FOUND, a missing stream as the server's error.
    const bool gone =
        s == NATS_NOT_FOUND ||
        (s == NATS_ERR && (code == JSStreamNotFoundErr || code == JSConsumerNotFoundErr));
    if (!gone) return;
    const std::string why = code == JSStreamNotFoundErr ? "stream " + gate.stream + " not found"
                                                        : "consumer " + gate.durable + " not found";
    log::Warningf("lost the consumer of the gate on %s: %s; making it again", gate.channel, why);
    gate.lost = true;
  }
  auto stream = once().streamFor(gate.channel, replicas_);
  if (!stream) {
    log::Debugf("could not make the stream of the gate on %s again: %s", gate.channel,
                stream.error());
    return;
  }
  jsConsumerConfig config;
  jsConsumerConfig_Init(&config);
  gateConsumerConfig(config, gate.durable, gate.channel, gate.description,
                     gateStartFor(gate.startAgo));
  config.DeliverSubject = gate.deliver.c_str();
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = kApiWaitMs;
  jsConsumerInfo* raw = nullptr;
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_AddConsumer(&raw, js_.get(), stream->c_str(), &config, &o, &code);
  JsConsumerInfo info(raw);
  if (s != NATS_OK) {
    log::Debugf("could not make the consumer of the gate on %s again: %s", gate.channel,
                once().failure(s));
    return;
  }
  gate.stream = *stream;
  gate.lost = false;
  log::Infof("consumer of the gate made again; subscribed again to %s", gate.channel);
}

std::expected<std::unique_ptr<Subscription>, Failure> JetStreamConn::Watch(
    const std::string& channel, MessageHandler handler, From from) {
  if (closed_) return std::unexpected(Failure::Plain("nats: connection closed"));
  // Made as kelvo makes it, so that a watch begun before the first event still sees it.
  Api api = setUp();
  auto stream = api.streamFor(channel, replicas_);
  if (!stream) return std::unexpected(refusedOr(stream.error()));
  jsSubOptions subscribeOptions;
  jsSubOptions_Init(&subscribeOptions);
  subscribeOptions.Stream = stream->c_str();
  subscribeOptions.Ordered = true;
  subscribeOptions.Config.FilterSubject = channel.c_str();
  subscribeOptions.Config.DeliverPolicy = deliverPolicyOf(from);

  auto sub = subscribe(api, channel, std::move(handler), subscribeOptions);
  if (!sub) return std::unexpected(refusedOr(sub.error()));
  return std::make_unique<JetStreamWatch>(*sub);
}

std::expected<std::vector<std::optional<Message>>, Failure> JetStreamConn::Last(
    const std::vector<std::string>& channels) {
  if (closed_) return std::unexpected(Failure::Plain("nats: connection closed"));
  Api api = setUp();
  std::vector<std::optional<Message>> last;
  for (const std::string& channel : channels) {
    auto stream = api.capturingStream(channel);
    if (!stream) return std::unexpected(refusedOr(stream.error()));
    if (!*stream) {
      last.emplace_back();
      continue;
    }
    natsMsg* raw = nullptr;
    jsErrCode code = jsErrCode(0);
    natsStatus s =
        js_GetLastMsg(&raw, js_.get(), (*stream)->c_str(), channel.c_str(), nullptr, &code);
    NatsMsg msg(raw);
    if (s == NATS_NOT_FOUND) {
      last.emplace_back();
      continue;
    }
    if (s != NATS_OK) return std::unexpected(refusedOr(api.failure(s)));
    last.push_back(JetStreamMessageOf(raw));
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
  auto outside = [](char c) { return !(text::IsAlnum(c) || c == '_' || c == '-'); };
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
  auto link = ConnectJetStream(settings, kApiWaitMs);
  if (!link) return std::unexpected(link.error());
  NatsConnection nc = std::move(link->nc);
  JsCtx js = std::move(link->js);
  log::Debugf("connected to %s as %s", ConnectedURL(nc.get()), settings.clientId);
  auto conn = std::make_unique<JetStreamConn>(settings, std::move(nc), std::move(js));
  if (settings.subject.empty()) return conn;
  if (auto stream = conn->StreamFor(settings.subject); !stream) {
    return std::unexpected(stream.error());
  }
  return conn;
}

}  // namespace kelvo
