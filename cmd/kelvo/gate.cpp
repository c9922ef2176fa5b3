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
  std::size_t number = 0;  // in the PendingCount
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
    std::call_once(once, [this, &msg] {
      log::Debugf("%s succeeded", channel);
      open = true;
      wg->Done(number, msg.Sequence);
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
  if (settings.maxAge) settings.maxAgeText = env("KELVO_WAIT_MAX_AGE").value_or("");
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
  // With nothing added the count is already 0, so this returns at once.
  zero_.wait(lock, [this] { return count_ <= 0; });
}

std::size_t PendingCount::Add(const std::string& channel) {
  std::lock_guard lock(mu_);
  gates_.push_back({.channel = channel});
  ++count_;
  return gates_.size() - 1;
}

void PendingCount::Done(std::size_t gate, std::uint64_t sequence) {
  std::lock_guard lock(mu_);
  gates_[gate].openedBy = sequence;
  ++opened_;
  --count_;
  // The last gate's success wakes the launch; an earlier one what is shown of the wait.
  zero_.notify_all();
}

std::vector<WaitingGate> PendingCount::Gates() {
  std::lock_guard lock(mu_);
  return gates_;
}

void PendingCount::Fail(std::string why) {
  std::lock_guard lock(mu_);
  if (count_ <= 0 || failure_) return;
  failure_ = std::move(why);
  zero_.notify_all();
}

WaitEnd PendingCount::WaitUntil(std::optional<std::chrono::steady_clock::time_point> deadline,
                                const WaitingHandler& onWaiting) {
  std::unique_lock lock(mu_);
  std::optional<std::uint64_t> shown;  // the gates opened when onWaiting was last called
  auto ended = [this] { return count_ <= 0 || failure_.has_value(); };
  auto woken = [&] { return ended() || (shown && *shown != opened_); };
  auto show = [&] {
    shown = opened_;
    std::vector<WaitingGate> gates = gates_;
    lock.unlock();
    onWaiting(gates);
    lock.lock();
  };
  if (onWaiting) {
    const auto settled = std::chrono::steady_clock::now() + kWaitSettle;
    zero_.wait_until(lock, deadline ? std::min(*deadline, settled) : settled, ended);
    if (!ended() && (!deadline || std::chrono::steady_clock::now() < *deadline)) show();
  }
  while (!ended()) {
    if (deadline) {
      if (!zero_.wait_until(lock, *deadline, woken)) break;
    } else {
      zero_.wait(lock, woken);
    }
    if (!ended()) show();
  }
  WaitEnd end;
  if (count_ <= 0) return end;
  if (failure_) {
    end.how = WaitEnd::How::Failed;
    end.failure = *failure_;
  } else {
    end.how = WaitEnd::How::TimedOut;
    for (const WaitingGate& gate : gates_) {
      if (!gate.openedBy) end.lacking.push_back(gate.channel);
    }
  }
  return end;
}

std::string OpenedBy(const std::vector<WaitingGate>& gates) {
  std::string out;
  for (const WaitingGate& gate : gates) {
    if (!gate.openedBy) continue;
    if (!out.empty()) out += ',';
    out += gate.channel + ':' + std::to_string(*gate.openedBy);
  }
  return out;
}

std::string WaitingLine(const std::vector<WaitingGate>& gates, const std::vector<bool>& madeNow,
                        const WaitSettings& settings) {
  // A new gate starts at new messages, or with KELVO_WAIT_MAX_AGE in the recent past.
  const std::string fresh =
      settings.maxAge ? " (a new gate: only events of the last " + settings.maxAgeText + " count)"
                      : std::string(" (a new gate: earlier events do not count)");
  std::string line = "waiting for a success on ";
  bool first = true;
  for (std::size_t i = 0; i < gates.size(); ++i) {
    if (gates[i].openedBy) continue;
    if (!first) line += ", ";
    first = false;
    line += gates[i].channel;
    if (i < madeNow.size() && madeNow[i]) line += fresh;
  }
  return line;
}

namespace {

// Counts a gate for channel as pending; its handler lowers the count at the first success.
MessageHandler pendingGate(const std::string& channel, std::shared_ptr<PendingCount> wg,
                           const WaitSettings& settings) {
  auto gate = std::make_shared<Gate>();
  gate->channel = channel;
  gate->wg = std::move(wg);
  gate->settings = settings;
  gate->number = gate->wg->Add(channel);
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
