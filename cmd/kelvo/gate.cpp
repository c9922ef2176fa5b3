#include "cmd/kelvo/gate.h"

#include "lib/events/events.h"
#include "lib/log/default.h"

namespace kelvo {
namespace {

// One per channel; lives as long as the subscription's handler may run.
struct Gate {
  std::string channel;
  std::once_flag once;
  std::shared_ptr<PendingCount> wg;

  void handle(const Message& msg) {
    log::Debugf("received message %v", msg);
    auto event = Decode(msg.Data);
    if (!event) {
      // The fixed text, "unmarshal" and all, that log readers match.
      log::Debugf("could not unmarshal to terminated event: %s", msg);
      return;
    }
    if (!event->Terminated) return;
    // The event's parts as "{<nil> <nil> 0x...}", an address included: a fixed form, not a leak
    // worth mending (the address says only that the part is there).
    log::Debugf("%s terminated: %v", channel, *event);
    if (!event->Terminated->Success) return;
    std::call_once(once, [this] {
      log::Debugf("%s succeeded", channel);
      wg->Done();
    });
  }
};

}  // namespace

void PendingCount::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void PendingCount::Done() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) zero_.notify_all();
}

void PendingCount::Wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [this] { return count_ <= 0; });
}

namespace {

// Counts a gate for channel as pending; its handler lowers the count at the first success.
MessageHandler pendingGate(const std::string& channel, std::shared_ptr<PendingCount> wg) {
  auto gate = std::make_shared<Gate>();
  gate->channel = channel;
  gate->wg = std::move(wg);
  gate->wg->Add(1);
  return [gate](const Message& msg) { gate->handle(msg); };
}

}  // namespace

std::expected<std::unique_ptr<Subscription>, Failure> waitFor(Conn& conn,
                                                              const std::string& channel,
                                                              std::shared_ptr<PendingCount> wg,
                                                              const SubscriptionOptions& opts) {
  return conn.Subscribe(channel, pendingGate(channel, std::move(wg)), opts);
}

std::unique_ptr<PendingSubscription> RequestGate(Conn& conn, const std::string& channel,
                                                 std::shared_ptr<PendingCount> wg,
                                                 const SubscriptionOptions& opts) {
  return conn.Request(channel, pendingGate(channel, std::move(wg)), opts);
}

}  // namespace kelvo
