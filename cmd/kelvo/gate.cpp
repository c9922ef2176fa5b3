#include "cmd/kelvo/gate.h"

#include <algorithm>
#include <atomic>

#include "lib/base/duration.h"
#include "lib/events/events.h"
#include "lib/log/default.h"

namespace kelvo {
namespace {

// One per channel; lives as long as the subscription's handler may run.
struct Gate {
  std::string channel;
  std::once_flag once;
  std::atomic<bool> open = false;
  std::shared_ptr<PendingCount> wg;
  WaitSettings settings;

  void handle(const Message& msg) {
    log::Debugf("received message %v", msg);
    auto event = Decode(msg.Data);
    if (!event) {
      // The fixed text, "unmarshal" and all, that log readers match.
      log::Debugf("could not unmarshal to terminated event: %s", msg);
      failed(msg);
      return;
    }
    if (!event->Terminated) {
      failed(msg);
      return;
    }
    // The event's parts as "{<nil> <nil> 0x...}", an address included: a fixed form, not a leak
    // worth mending (the address says only that the part is there).
    log::Debugf("%s terminated: %v", channel, *event);
    if (!event->Terminated->Success) {
      failed(msg);
      return;
    }
    if (tooOld(msg, "success")) return;
    std::call_once(once, [this] {
      log::Debugf("%s succeeded", channel);
      open = true;
      wg->Done(channel);
    });
  }

  // With KELVO_WAIT_MAX_AGE, by the server's time of storing the message: a week-old event
  // replayed to a durable that was idle for a week says nothing of today's run upstream.
  bool tooOld(const Message& msg, const char* what) const {
    if (!settings.maxAge) return false;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(
        now - std::chrono::nanoseconds(msg.Timestamp));
    if (age <= *settings.maxAge) return false;
    log::Debugf("%s: %s stored %s ago, before the last %s of KELVO_WAIT_MAX_AGE: not counted",
                channel, what, DurationText(age), DurationText(*settings.maxAge));
    return true;
  }

  // With KELVO_WAIT_FAILED=skip, a failure on a gate still shut ends the wait; once the gate has
  // opened, its channel's later failures do not take the success back.
  void failed(const Message& msg) {
    if (!settings.skipOnFailure || open) return;
    auto why = FailureIn(msg.Data);
    if (!why || tooOld(msg, "failure")) return;
    wg->Fail("not run: " + channel + " failed: " + *why);
  }
};

}  // namespace

std::expected<WaitSettings, Failure> WaitSettingsFrom(const Environment& env) {
  WaitSettings settings;
  auto timeout = DurationSetting(env, "KELVO_WAIT_TIMEOUT");
  if (!timeout) return std::unexpected(timeout.error());
  settings.timeout = *timeout;
  auto maxAge = DurationSetting(env, "KELVO_WAIT_MAX_AGE");
  if (!maxAge) return std::unexpected(maxAge.error());
  settings.maxAge = *maxAge;
  const auto onFailure = env("KELVO_WAIT_FAILED");
  if (onFailure && !onFailure->empty() && *onFailure != "wait") {
    if (*onFailure != "skip") {
      return std::unexpected(Failure::Plain("unknown KELVO_WAIT_FAILED " + Quote(*onFailure) +
                                            " (want skip or wait)"));
    }
    settings.skipOnFailure = true;
  }
  return settings;
}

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

void PendingCount::Add(const std::string& channel) {
  std::lock_guard lock(mu_);
  lacking_.push_back(channel);
  ++count_;
}

void PendingCount::Done(const std::string& channel) {
  std::lock_guard lock(mu_);
  if (auto it = std::ranges::find(lacking_, channel); it != lacking_.end()) lacking_.erase(it);
  if (--count_ == 0) zero_.notify_all();
}

void PendingCount::Fail(std::string why) {
  std::lock_guard lock(mu_);
  if (count_ <= 0 || failure_) return;
  failure_ = std::move(why);
  zero_.notify_all();
}

WaitEnd PendingCount::WaitUntil(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  auto ended = [this] { return count_ <= 0 || failure_.has_value(); };
  if (deadline) {
    zero_.wait_until(lock, *deadline, ended);
  } else {
    zero_.wait(lock, ended);
  }
  WaitEnd end;
  if (count_ <= 0) return end;
  if (failure_) {
    end.how = WaitEnd::How::Failed;
    end.failure = *failure_;
  } else {
    end.how = WaitEnd::How::TimedOut;
    end.lacking = lacking_;
  }
  return end;
}

namespace {

// Counts a gate for channel as pending; its handler lowers the count at the first success.
MessageHandler pendingGate(const std::string& channel, std::shared_ptr<PendingCount> wg,
                           const WaitSettings& settings) {
  auto gate = std::make_shared<Gate>();
  gate->channel = channel;
  gate->wg = std::move(wg);
  gate->settings = settings;
  gate->wg->Add(channel);
  return [gate](const Message& msg) { gate->handle(msg); };
}

}  // namespace

std::expected<std::unique_ptr<Subscription>, Failure> waitFor(Conn& conn,
                                                              const std::string& channel,
                                                              std::shared_ptr<PendingCount> wg,
                                                              const SubscriptionOptions& opts,
                                                              const WaitSettings& settings) {
  return conn.Subscribe(channel, pendingGate(channel, std::move(wg), settings), opts);
}

std::unique_ptr<PendingSubscription> RequestGate(Conn& conn, const std::string& channel,
                                                 std::shared_ptr<PendingCount> wg,
                                                 const SubscriptionOptions& opts,
                                                 const WaitSettings& settings) {
  return conn.Request(channel, pendingGate(channel, std::move(wg), settings), opts);
}

}  // namespace kelvo
