#include "lib/transport/conn.h"

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "lib/nats/subject.h"
#include "lib/transport/jetstream_conn.h"
#include "lib/transport/stan_conn.h"

namespace kelvo {
namespace {

// How long the channels are given to send their last messages once every watch is in place.
// The server sends each at once; only a channel without any leaves its watch silent.
constexpr auto kLastWait = std::chrono::seconds(2);

// The first message of each watch; shared with the handlers, which may outlive the call.
struct Firsts {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<Message>> messages;
  std::size_t got = 0;
};

}  // namespace

PendingSubscription::PendingSubscription(
    std::function<Outcome(const std::atomic<bool>& abandoned)> request)
    : request_(std::move(request)) {
  try {
    thread_ = std::thread([this] { outcome_ = request_(abandoned_); });
  } catch (const std::system_error&) {
    outcome_ = request_(abandoned_);  // no thread to be had: the request made here, alone
  }
}

PendingSubscription::~PendingSubscription() {
  if (thread_.joinable()) thread_.join();
  if (outcome_ && outcome_->result && *outcome_->result) IgnoreError((*outcome_->result)->Close());
}

PendingSubscription::Result PendingSubscription::Await(bool report) {
  if (thread_.joinable()) thread_.join();
  if (!outcome_) return std::unexpected(Failure::Plain("subscription awaited twice"));
  Outcome outcome = std::move(*outcome_);
  outcome_.reset();
  if (!outcome.result && report && outcome.failureLine) outcome.failureLine();
  return std::move(outcome.result);
}

std::unique_ptr<PendingSubscription> Conn::Request(const std::string& channel,
                                                   MessageHandler handler,
                                                   const SubscriptionOptions& opts) {
  return std::make_unique<PendingSubscription>(
      [this, channel, handler = std::move(handler), opts](const std::atomic<bool>&) mutable {
        return PendingSubscription::Outcome{Subscribe(channel, std::move(handler), opts), {}};
      });
}

std::expected<std::vector<std::optional<Message>>, Failure> Conn::Last(
    const std::vector<std::string>& channels) {
  auto firsts = std::make_shared<Firsts>();
  firsts->messages.resize(channels.size());
  std::vector<std::unique_ptr<Subscription>> watches;
  auto closeAll = [&] {
    while (!watches.empty()) {
      IgnoreError(watches.back()->Close());
      watches.pop_back();
    }
  };
  for (std::size_t i = 0; i < channels.size(); ++i) {
    auto watch = Watch(
        channels[i],
        [firsts, i](const Message& m) {
          std::lock_guard lock(firsts->mu);
          if (firsts->messages[i]) return;  // a newer one, after the last
          firsts->messages[i] = m;
          ++firsts->got;
          firsts->cv.notify_all();
        },
        From::Last);
    if (!watch) {
      closeAll();
      return std::unexpected(watch.error());
    }
    watches.push_back(std::move(*watch));
  }
  {
    std::unique_lock lock(firsts->mu);
    firsts->cv.wait_for(lock, kLastWait, [&] { return firsts->got == channels.size(); });
  }
  closeAll();
  std::lock_guard lock(firsts->mu);
  return firsts->messages;
}

std::expected<void, Failure> Conn::Send(const Event& message) {
  auto bytes = Encode(message);
  if (!bytes) return std::unexpected(bytes.error());
  const Outgoing event{.bytes = std::move(*bytes), .number = ++sent_};
  return deliver([&](Clock::duration left) { return publish(event, left); });
}

std::expected<TransportChoice, Failure> TransportFrom(const Environment& env) {
  TransportChoice choice;
  if (auto value = env("KELVO_TRANSPORT"); value && !value->empty() && *value != "stan") {
    if (*value != "jetstream") {
      return std::unexpected(
          Failure::Plain("unknown transport " + Quote(*value) + " (want stan or jetstream)"));
    }
    choice.transport = Transport::JetStream;
  }
  if (auto value = env("KELVO_STREAM_REPLICAS"); value && !value->empty()) {
    // A stream has at most five replicas.
    if (value->size() != 1 || (*value)[0] < '1' || (*value)[0] > '5') {
      return std::unexpected(
          Failure::Plain("invalid KELVO_STREAM_REPLICAS " + Quote(*value) + " (want 1 to 5)"));
    }
    choice.streamReplicas = (*value)[0] - '0';
    choice.replicasGiven = true;
  }
  if (auto value = env("KELVO_INBOX_PREFIX"); value && !value->empty()) {
    // Each inbox is the prefix, a dot and a token of the library's.
    if (auto problem = SubjectProblem(*value)) {
      return std::unexpected(
          Failure::Plain("invalid KELVO_INBOX_PREFIX " + Quote(*value) + ": " + *problem));
    }
    choice.inboxPrefix = *value;
  }
  return choice;
}

std::expected<std::unique_ptr<Conn>, Failure> NewConn(const ConnSettings& settings) {
  if (settings.choice.transport == Transport::JetStream) return NewJetStreamConn(settings);
  return NewStreamingConn(settings);
}

}  // namespace kelvo
