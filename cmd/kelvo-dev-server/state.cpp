/*
 * Keeps the channels' messages in memory and decides which subscriber gets which one, and when.
 * Connect registers a client, Subscribe attaches a subscription to it and StartDelivery sets it
 * going; after that Publish, Ack and Tick drive delivery through pump and send, which hand
 * messages to the Outbox. One counter, nextID_, supplies subscription ids, heartbeat tokens and
 * ack inbox suffixes, so none of them is handed out twice. The maps refer to each other by id or
 * name, and closeClient and endSubscription clear those entries together, because lookups through
 * at() throw on a stale one.
 */
#include "cmd/kelvo-dev-server/state.h"

#include <algorithm>
#include <cctype>

#include "cmd/kelvo-dev-server/log.h"
#include "lib/text/ascii.h"

namespace kelvo::devserver {

struct State::Channel {
  struct Message {
    std::string reply;
    std::string data;
    std::int64_t timestamp;
  };
  std::vector<Message> messages;  // sequence n is messages[n - 1]
  std::set<std::uint64_t> subs;   // active subscriptions
  std::uint64_t last() const { return messages.size(); }
};

struct State::Subscription {
  std::uint64_t id;
  std::string clientID, channel, durableName, inbox, ackInbox;
  std::int32_t maxInFlight = 1;
  Clock::duration ackWait{};
  // Highest sequence sent for the first time, whether acknowledged or not: with lastSent 5 and
  // pending {3, 5}, 6 goes out next while 3 and 5 still await their acks.
  std::uint64_t lastSent = 0;
  std::map<std::uint64_t, Clock::time_point> pending;  // unacknowledged: sequence -> resend time
  bool active = false;
  bool resendPending = false;  // a resumed durable sends its unacknowledged messages again first
};

struct State::Client {
  std::string id, heartbeatInbox, connID, token;
  std::set<std::uint64_t> subs;
  Clock::time_point nextHeartbeat;
  std::optional<Clock::time_point> heartbeatSent;  // an unanswered heartbeat
  // Timeouts in a row; one answer sets it back to zero.
  int failures = 0;
};

namespace {

std::int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A channel name: dot-separated non-empty tokens, no wildcard characters.
bool ValidChannel(const std::string& name) {
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  if (name.find("..") != std::string::npos) return false;
  return name.find_first_of("*> \t\r\n") == std::string::npos;
}

}  // namespace

bool ValidClientID(const std::string& id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return text::IsAlnum(c) || c == '-' || c == '_';
  });
}

State::State(Outbox& out, HeartbeatSettings hb, std::string ackPrefix)
    : out_(out), hb_(hb), ackPrefix_(std::move(ackPrefix)) {}

// Defined here because the unique_ptr members need the complete Channel, Subscription and Client
// types to destroy them.
State::~State() = default;

std::optional<std::string> State::HeartbeatInboxOf(const std::string& clientID) const {
  auto it = clients_.find(clientID);
  if (it == clients_.end()) return std::nullopt;
  return it->second->heartbeatInbox;
}

std::expected<void, Failure> State::Connect(const ConnectArgs& args, Clock::time_point now) {
  if (!ValidClientID(args.clientID))
    return std::unexpected(Failure::Plain(refusal::kInvalidClientID));
  if (args.heartbeatInbox.empty())
    return std::unexpected(Failure::Plain(refusal::kMissingHeartbeatInbox));
  // Durables of the replaced client survive this under its id, so the new connection can resume
  // them.
  if (clients_.contains(args.clientID)) closeClient(args.clientID, "replaced");
  auto c = std::make_unique<Client>();
  c->id = args.clientID;
  c->heartbeatInbox = args.heartbeatInbox;
  c->connID = args.connID;
  c->token = std::to_string(nextID_++);
  c->nextHeartbeat = now + hb_.interval;
  if (!c->connID.empty()) connections_[c->connID] = c->id;
  heartbeatTokens_[c->token] = c->id;
  // The subscript reads c->id before the assignment empties c, so this has to stay the last use of
  // c.
  clients_[c->id] = std::move(c);
  return {};
}

bool State::KnownConnection(const std::string& connID) const {
  return !connID.empty() && connections_.contains(connID);
}

// Creates the channel on first use, by a publisher or a subscriber. Channels are never removed, so
// a returned reference stays good while others are added.
State::Channel& State::channel(const std::string& name) {
  auto& c = channels_[name];
  if (!c) c = std::make_unique<Channel>();
  return *c;
}

std::expected<std::uint64_t, Failure> State::Publish(const std::string& clientID,
                                                     const std::string& connID,
                                                     const std::string& name, std::string reply,
                                                     std::string data, Clock::time_point now) {
  auto it = clients_.find(clientID);
  // A publication from a replaced connection carries the old connection id.
  if (it == clients_.end() || (!connID.empty() && connID != it->second->connID) ||
      !ValidChannel(name))
    return std::unexpected(Failure::Plain(refusal::kInvalidPublish));
  Channel& c = channel(name);
  std::int64_t stamp = wallNanos();
  // Keeps timestamps from running backwards when the wall clock is set back: after a message
  // stamped 500, one stored at 480 is stamped 500 too. The search by time in startAt relies on
  // this order.
  if (!c.messages.empty()) stamp = std::max(stamp, c.messages.back().timestamp);
  c.messages.push_back({std::move(reply), std::move(data), stamp});
  for (auto id : std::vector<std::uint64_t>(c.subs.begin(), c.subs.end())) pump(*subs_.at(id), now);
  return c.last();
}

// Sets lastSent to the sequence just before the first one wanted, since pump sends from lastSent +
// 1.
void State::startAt(Subscription& sub, const SubscribeArgs& args) {
  const Channel& c = channel(sub.channel);
  switch (args.startPosition) {
    case StartPosition::NewOnly:
      sub.lastSent = c.last();
      break;
    case StartPosition::LastReceived:
      // With 7 messages this gives 6, so the 7th is sent; an empty channel gives 0.
      sub.lastSent = c.last() > 0 ? c.last() - 1 : 0;
      break;
    case StartPosition::TimeDeltaStart: {
      std::int64_t from = wallNanos() - args.startTimeDelta;
      auto first = std::find_if(c.messages.begin(), c.messages.end(),
                                [from](const Channel::Message& m) { return m.timestamp >= from; });
      // The index of the first match equals the number of older messages: for stamps 100, 200, 300
      // and from 150 it is 1, so delivery starts at sequence 2. Without a match it is the message
      // count, and only later messages are sent.
      sub.lastSent = static_cast<std::uint64_t>(first - c.messages.begin());
      break;
    }
    case StartPosition::SequenceStart:
      // Of 10 messages, a start at 4 gives 3. A start at 50 is capped to 10, so the next message
      // published is delivered rather than skipped.
      sub.lastSent = std::min(args.startSequence > 0 ? args.startSequence - 1 : 0, c.last());
      break;
    case StartPosition::First:
      sub.lastSent = 0;
      break;
  }
}

// Every refusal comes before the first change, so a refused request leaves the state as it was.
std::expected<Subscribed, Failure> State::Subscribe(const SubscribeArgs& args, Clock::time_point) {
  auto client = clients_.find(args.clientID);
  if (client == clients_.end()) return std::unexpected(Failure::Plain(refusal::kUnknownClientID));
  if (!ValidChannel(args.channel)) return std::unexpected(Failure::Plain(refusal::kInvalidSubject));
  if (args.ackWaitSeconds < 1) return std::unexpected(Failure::Plain(refusal::kInvalidAckWait));
  if (args.maxInFlight < 1) return std::unexpected(Failure::Plain(refusal::kInvalidMaxInFlight));
  if (args.inbox.empty()) return std::unexpected(Failure::Plain(refusal::kNoInbox));
  if (!args.queueGroup.empty()) return std::unexpected(Failure::Plain(refusal::kNoQueueGroups));

  Subscription* sub = nullptr;
  bool resumed = false;
  DurableKey key{args.clientID, args.channel, args.durableName};
  if (!args.durableName.empty()) {
    if (auto d = durables_.find(key); d != durables_.end()) {
      sub = subs_.at(d->second).get();
      if (sub->active) return std::unexpected(Failure::Plain(refusal::kDuplicateDurable));
      // A resumed durable keeps its lastSent and pending, so the requested start position is
      // ignored; inbox, limit and ack wait are taken from the new request.
      resumed = true;
      sub->resendPending = !sub->pending.empty();
    }
  }
  if (!sub) {
    auto fresh = std::make_unique<Subscription>();
    fresh->id = nextID_++;
    fresh->clientID = args.clientID;
    fresh->channel = args.channel;
    fresh->durableName = args.durableName;
    sub = fresh.get();
    subs_[sub->id] = std::move(fresh);
    if (!args.durableName.empty()) durables_[key] = sub->id;
    startAt(*sub, args);
  }
  sub->inbox = args.inbox;
  // A new ack inbox each time, also on resuming, so late acks to the previous one find nothing.
  sub->ackInbox = ackPrefix_ + std::to_string(nextID_++);
  sub->maxInFlight = args.maxInFlight;
  sub->ackWait = std::chrono::seconds(args.ackWaitSeconds);
  sub->active = true;
  byAckInbox_[sub->ackInbox] = sub->id;
  channel(sub->channel).subs.insert(sub->id);
  client->second->subs.insert(sub->id);
  return Subscribed{sub->ackInbox, resumed};
}

void State::StartDelivery(const std::string& ackInbox, Clock::time_point now) {
  auto it = byAckInbox_.find(ackInbox);
  if (it == byAckInbox_.end()) return;
  Subscription& sub = *subs_.at(it->second);
  if (sub.resendPending) {
    sub.resendPending = false;
    std::vector<std::uint64_t> seqs;
    for (const auto& [seq, when] : sub.pending) seqs.push_back(seq);
    // The whole backlog goes out regardless of maxInFlight. With a limit of 1 and pending {3, 4,
    // 5}, all three are sent, and 6 waits until all are acknowledged.
    for (auto seq : seqs) send(sub, seq, true, now);
  }
  pump(sub, now);
}

void State::send(Subscription& sub, std::uint64_t sequence, bool redelivered,
                 Clock::time_point now) {
  const auto& m = channel(sub.channel).messages.at(sequence - 1);
  // The Delivery refers to strings inside the channel's vector, which a later Publish may
  // reallocate, so the Outbox must copy what it keeps beyond the call.
  out_.Deliver({sub.inbox, sub.channel, sequence, m.reply, m.data, m.timestamp, redelivered});
  sub.pending[sequence] = now + sub.ackWait;
}

// Sends new messages until the channel is exhausted or the window is full. With maxInFlight 3,
// pending {4, 5} and lastSent 5, it sends 6 and stops; an ack for 4 then lets 7 out.
void State::pump(Subscription& sub, Clock::time_point now) {
  if (!sub.active || sub.resendPending) return;
  std::uint64_t last = channel(sub.channel).last();
  while (sub.lastSent < last && sub.pending.size() < static_cast<size_t>(sub.maxInFlight)) {
    ++sub.lastSent;
    send(sub, sub.lastSent, false, now);
  }
}

void State::endSubscription(Subscription& sub, bool keepDurable) {
  // Must precede the clearing of ackInbox below, which is the key.
  byAckInbox_.erase(sub.ackInbox);
  channel(sub.channel).subs.erase(sub.id);
  if (auto c = clients_.find(sub.clientID); c != clients_.end()) c->second->subs.erase(sub.id);
  // A kept durable stays in subs_ and durables_ with its position and pending messages; being
  // inactive, it is passed over by pump and Tick.
  if (!sub.durableName.empty() && keepDurable) {
    sub.active = false;
    sub.resendPending = false;
    sub.inbox.clear();
    sub.ackInbox.clear();
    return;
  }
  if (!sub.durableName.empty()) durables_.erase({sub.clientID, sub.channel, sub.durableName});
  std::uint64_t id = sub.id;
  // Destroys sub, so callers must not touch their reference afterwards.
  subs_.erase(id);
}

std::expected<void, Failure> State::Unsubscribe(const std::string& clientID,
                                                const std::string& ackInbox, bool keepDurable) {
  auto it = byAckInbox_.find(ackInbox);
  if (it == byAckInbox_.end())
    return std::unexpected(Failure::Plain(refusal::kInvalidSubscription));
  Subscription& sub = *subs_.at(it->second);
  if (sub.clientID != clientID)
    return std::unexpected(Failure::Plain(refusal::kInvalidSubscription));
  endSubscription(sub, keepDurable);
  return {};
}

void State::closeClient(const std::string& clientID, const char* why) {
  auto it = clients_.find(clientID);
  if (it == clients_.end()) return;
  Client& c = *it->second;
  // Iterates over a copy because endSubscription erases from c.subs.
  for (auto id : std::vector<std::uint64_t>(c.subs.begin(), c.subs.end()))
    endSubscription(*subs_.at(id), true);
  if (why) Log(log::WARNING, "client " + clientID + " " + why);
  connections_.erase(c.connID);
  heartbeatTokens_.erase(c.token);
  // Comes last, as c refers into this entry.
  clients_.erase(it);
}

std::expected<void, Failure> State::Close(const std::string& clientID) {
  if (!clients_.contains(clientID))
    return std::unexpected(Failure::Plain(refusal::kUnknownClientID));
  closeClient(clientID, nullptr);
  return {};
}

void State::Ack(const std::string& ackInbox, std::uint64_t sequence, Clock::time_point now) {
  auto it = byAckInbox_.find(ackInbox);
  if (it == byAckInbox_.end()) return;
  Subscription& sub = *subs_.at(it->second);
  // Acks may come in any order or twice; an unknown sequence erases nothing.
  sub.pending.erase(sequence);
  pump(sub, now);
}

void State::HeartbeatAnswered(const std::string& token) {
  auto t = heartbeatTokens_.find(token);
  if (t == heartbeatTokens_.end()) return;
  Client& c = *clients_.at(t->second);
  c.heartbeatSent.reset();
  c.failures = 0;
}

Clock::time_point State::Tick(Clock::time_point now) {
  Clock::time_point next = now + std::chrono::seconds(1);
  std::vector<std::string> lost;
  for (auto& [id, c] : clients_) {
    // With the default settings and timely ticks, a silent client gets heartbeats at 30, 60, ...
    // 300 s after connecting, each failing 10 s later, and is removed at 310 s.
    if (c->heartbeatSent && now >= *c->heartbeatSent + hb_.timeout) {
      c->heartbeatSent.reset();
      if (++c->failures >= hb_.failCount) {
        lost.push_back(id);
        continue;
      }
    }
    // At most one heartbeat is outstanding per client; the next waits for an answer or the
    // timeout.
    if (!c->heartbeatSent && now >= c->nextHeartbeat) {
      out_.Heartbeat(c->heartbeatInbox, c->token);
      c->heartbeatSent = now;
      c->nextHeartbeat = now + hb_.interval;
    }
    next = std::min(next, c->heartbeatSent ? *c->heartbeatSent + hb_.timeout : c->nextHeartbeat);
  }
  // Done after the loop, since closing erases from clients_, and before redelivery, so that
  // nothing more is sent to lost clients.
  for (const auto& id : lost) closeClient(id, "removed: it stopped answering heartbeats");

  for (auto& [id, sub] : subs_) {
    if (!sub->active) continue;
    std::vector<std::uint64_t> due;
    for (const auto& [seq, when] : sub->pending) {
      if (when <= now)
        due.push_back(seq);
      else
        next = std::min(next, when);
    }
    for (auto seq : due) {
      // Sending again moves the resend time to now + ackWait, so a message is repeated at that
      // pace until it is acknowledged.
      send(*sub, seq, true, now);
      next = std::min(next, now + sub->ackWait);
    }
  }
  return next;
}

}  // namespace kelvo::devserver
