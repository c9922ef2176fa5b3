/*
 * Wraps libnats's callback interface in objects a test can wait on. Library threads run the
 * handlers, which store messages or the loss of the connection under a mutex and signal a
 * condition variable; the test's thread waits on it and takes copies. Subscriptions belong to
 * their client and are destroyed before its connection. History stands apart: it uses a
 * short-lived subscription whose state is shared with the library, because a message may still
 * arrive after the call has returned.
 */
#include "tests/support/streaming_client.h"

#include <random>
#include <thread>

namespace kelvo::test {
namespace {

// History drops data that starts with this text, so a test's own messages must not.
constexpr std::string_view kMarker = "end-of-history-";

// What History and its message handler share; mu guards data.
struct Collector {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> data;
};

// The closure is a heap-held shared_ptr, released when the library is done with the handler.
void collect(stanConnection*, stanSubscription*, const char*, stanMsg* msg, void* closure) {
  auto& c = *static_cast<std::shared_ptr<Collector>*>(closure);
  {
    std::lock_guard lock(c->mu);
    c->data.emplace_back(stanMsg_GetData(msg), size_t(stanMsg_GetDataLength(msg)));
  }
  c->changed.notify_all();
  stanMsg_Destroy(msg);
}

// Runs as the subscription's completion callback, after its last message, and drops the library's
// share of the Collector.
void release(void* closure) {
  delete static_cast<std::shared_ptr<Collector>*>(closure);
}

}  // namespace

// libnats keeps the last error per thread, so this must be called on the thread of the failed call
// and before another one fails there.
std::string NatsFailureText(natsStatus s) {
  const char* text = nats_GetLastError(nullptr);
  std::string t = text ? text : "";
  // "(conn.c:10): Authorization Violation" becomes "Authorization Violation"; the 3 skips the
  // closing bracket, colon and space. Text without such a prefix stays whole.
  if (auto p = t.find("): "); t.starts_with("(") && p != std::string::npos) t = t.substr(p + 3);
  return s == NATS_ERR ? t : std::string(natsStatus_GetText(s)) + ": " + t;
}

namespace {

std::expected<void, std::string> outcome(natsStatus s) {
  if (s != NATS_OK) return std::unexpected(NatsFailureText(s));
  return {};
}

}  // namespace

Subscription::~Subscription() {
  if (sub_) stanSubscription_Destroy(sub_);
  // Messages held back for a manual acknowledgement that never came are still ours.
  std::lock_guard lock(mu_);
  for (auto& [seq, m] : held_) stanMsg_Destroy(m);
}

// Redeliveries are counted too, so n messages need not be n different ones.
bool Subscription::WaitFor(size_t n, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, deadline, [&] { return got_.size() >= n; });
}

std::vector<Received> Subscription::Got() {
  std::lock_guard lock(mu_);
  return got_;
}

std::vector<std::string> Subscription::Data() {
  std::vector<std::string> out;
  for (const auto& m : Got()) out.push_back(m.data);
  return out;
}

// The message is released even when the acknowledgement fails, so a second call for the same seq
// returns false, as does one for a message never held.
bool Subscription::Ack(std::uint64_t seq) {
  std::lock_guard lock(mu_);
  auto it = held_.find(seq);
  if (it == held_.end()) return false;
  bool ok = stanSubscription_AckMsg(sub_, it->second) == NATS_OK;
  stanMsg_Destroy(it->second);
  held_.erase(it);
  return ok;
}

// Closing leaves a durable's position on the server, so that it can be resumed; Unsubscribe
// removes it. Neither frees sub_, which the destructor does.
std::expected<void, std::string> Subscription::Close() {
  return outcome(stanSubscription_Close(sub_));
}

std::expected<void, std::string> Subscription::Unsubscribe() {
  return outcome(stanSubscription_Unsubscribe(sub_));
}

void Subscription::onMsg(stanConnection*, stanSubscription*, const char*, stanMsg* m,
                         void* closure) {
  auto* s = static_cast<Subscription*>(closure);
  std::lock_guard lock(s->mu_);
  // The data is copied by length, so zero bytes in it survive, and the record outlives the
  // message.
  s->got_.push_back({stanMsg_GetSequence(m),
                     std::string(stanMsg_GetData(m), stanMsg_GetDataLength(m)),
                     stanMsg_GetTimestamp(m), stanMsg_IsRedelivered(m)});
  // A redelivery of a message still held is recorded in got_, but its copy is destroyed: held_
  // keeps one message per sequence, and overwriting the pointer would leak the first.
  if (s->manual_ && !s->held_.contains(stanMsg_GetSequence(m)))
    s->held_[stanMsg_GetSequence(m)] = m;
  else
    stanMsg_Destroy(m);
  s->cv_.notify_all();
}

std::expected<std::unique_ptr<StreamingClient>, std::string> StreamingClient::Connect(
    const std::string& url, const std::string& clusterID, const std::string& clientID,
    ClientSettings settings) {
  std::unique_ptr<StreamingClient> c(new StreamingClient);
  natsOptions* nopts = nullptr;
  stanConnOptions* sopts = nullptr;
  natsOptions_Create(&nopts);
  natsOptions_SetURL(nopts, url.c_str());
  if (settings.reconnectQuickly) {
    natsOptions_SetReconnectWait(nopts, 100);
    natsOptions_SetMaxReconnect(nopts, -1);
  }
  stanConnOptions_Create(&sopts);
  stanConnOptions_SetNATSOptions(sopts, nopts);
  stanConnOptions_SetConnectionWait(sopts, 2000);
  // Long enough for a server that holds acknowledgements back (--ack-delay).
  stanConnOptions_SetPubAckWait(sopts, 60000);
  // Without an interval pingMaxOut has no effect.
  if (settings.pingInterval > 0)
    stanConnOptions_SetPings(sopts, settings.pingInterval, settings.pingMaxOut);
  // The handler keeps this raw pointer, which stays valid because the client lives on the heap and
  // cannot be copied or moved.
  stanConnOptions_SetConnectionLostHandler(sopts, onLost, c.get());
  natsStatus s = stanConnection_Connect(&c->sc_, clusterID.c_str(), clientID.c_str(), sopts);
  stanConnOptions_Destroy(sopts);
  natsOptions_Destroy(nopts);
  if (s != NATS_OK) {
    // Keeps the destructor from closing a connection that was never made.
    c->sc_ = nullptr;
    return std::unexpected(NatsFailureText(s));
  }
  return c;
}

StreamingClient::~StreamingClient() {
  // The subscriptions go first, while the connection they belong to still exists.
  subs_.clear();
  if (sc_) {
    stanConnection_Close(sc_);
    stanConnection_Destroy(sc_);
  }
}

std::expected<void, std::string> StreamingClient::Publish(const std::string& channel,
                                                          std::string_view data) {
  return outcome(stanConnection_Publish(sc_, channel.c_str(), data.data(), int(data.size())));
}

// Retries after a failure of whatever kind. The deadline is checked between attempts, so one slow
// Publish can overrun it. If an attempt was stored but its acknowledgement got lost, the retry
// stores the data again.
std::expected<void, std::string> StreamingClient::PublishPatiently(const std::string& channel,
                                                                   std::string_view data) {
  auto end = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    auto r = Publish(channel, data);
    if (r || std::chrono::steady_clock::now() >= end) return r;
    std::this_thread::sleep_for(20ms);
  }
}

std::expected<Subscription*, std::string> StreamingClient::Subscribe(const std::string& channel,
                                                                     SubSettings o) {
  auto sub = std::make_unique<Subscription>();
  // Set before subscribing, since messages can arrive before the subscribe call returns.
  sub->manual_ = o.manualAck;
  stanSubOptions* so = nullptr;
  stanSubOptions_Create(&so);
  if (!o.durable.empty()) stanSubOptions_SetDurableName(so, o.durable.c_str());
  if (o.maxInFlight) stanSubOptions_SetMaxInflight(so, o.maxInFlight);
  if (o.ackWaitMs) stanSubOptions_SetAckWait(so, o.ackWaitMs);
  if (o.manualAck) stanSubOptions_SetManualAckMode(so, true);
  switch (o.start) {
    case SubSettings::NewOnly:
      // New messages only is the library's own default, so no option is set.
      break;
    case SubSettings::Last:
      stanSubOptions_StartWithLastReceived(so);
      break;
    case SubSettings::First:
      stanSubOptions_DeliverAllAvailable(so);
      break;
    case SubSettings::Sequence:
      stanSubOptions_StartAtSequence(so, o.sequence);
      break;
    case SubSettings::Delta:
      stanSubOptions_StartAtTimeDelta(so, o.deltaMillis);
      break;
  }
  natsStatus s = stanConnection_Subscribe(&sub->sub_, sc_, channel.c_str(), Subscription::onMsg,
                                          sub.get(), so);
  stanSubOptions_Destroy(so);
  if (s != NATS_OK) return std::unexpected(NatsFailureText(s));
  // The vector holds pointers, so the returned address stays valid when it grows, until the client
  // is destroyed.
  subs_.push_back(std::move(sub));
  return subs_.back().get();
}

std::expected<void, std::string> StreamingClient::Close() {
  return outcome(stanConnection_Close(sc_));
}

std::string StreamingClient::WaitLost(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  // The condition also catches a loss reported before this call. lost_ is never cleared, so later
  // calls return at once; a timeout gives an empty string.
  cv_.wait_for(lock, deadline, [&] { return !lost_.empty(); });
  return lost_;
}

void StreamingClient::onLost(stanConnection*, const char* text, void* closure) {
  auto* c = static_cast<StreamingClient*>(closure);
  std::lock_guard lock(c->mu_);
  c->lost_ = text && *text ? text : "lost";
  c->cv_.notify_all();
}

std::expected<std::vector<std::string>, std::string> StreamingClient::History(
    const std::string& channel) {
  // The random number tells this call's marker from those that earlier calls left on the channel.
  const std::string marker = std::string(kMarker) + std::to_string(std::random_device{}());
  // Publish returns after the server's acknowledgement, so the marker is stored before the
  // subscription starts reading from the beginning.
  if (auto published = Publish(channel, marker); !published)
    return std::unexpected(published.error());
  auto collector = std::make_shared<Collector>();
  auto* closure = new std::shared_ptr<Collector>(collector);
  stanSubOptions* opts = nullptr;
  stanSubOptions_Create(&opts);
  stanSubOptions_DeliverAllAvailable(opts);
  stanSubscription* sub = nullptr;
  natsStatus s = stanConnection_Subscribe(&sub, sc_, channel.c_str(), collect, closure, opts);
  stanSubOptions_Destroy(opts);
  if (s != NATS_OK) {
    // The completion callback is not registered yet, so the closure is still this function's to
    // free.
    delete closure;
    return std::unexpected(NatsFailureText(s));
  }
  stanSubscription_SetOnCompleteCB(sub, release, closure);
  // Messages published after the marker may come too; the history ends at the marker.
  std::vector<std::string> got;
  bool complete = false;
  {
    std::unique_lock lock(collector->mu);
    complete = collector->changed.wait_for(lock, kDeadline, [&] {
      return std::ranges::find(collector->data, marker) != collector->data.end();
    });
    // For the stored data a, end-of-history-7, b, end-of-history-9, c and the marker ending in 9,
    // this takes a, end-of-history-7, b; the erase below leaves a, b. If the marker never came it
    // takes everything, and the check of complete discards that.
    got.assign(collector->data.begin(), std::ranges::find(collector->data, marker));
  }
  stanSubscription_Unsubscribe(sub);
  stanSubscription_Destroy(sub);
  if (!complete) return std::unexpected("the history of " + channel + " did not arrive");
  // Markers of earlier calls are stored on the channel too.
  std::erase_if(got, [](const std::string& data) { return data.starts_with(kMarker); });
  return got;
}

}  // namespace kelvo::test
