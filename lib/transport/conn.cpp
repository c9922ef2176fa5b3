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

PendingSubscription::~PendingSubscription() {
  std::unique_lock lock(mu_);
  if (!started_) return;  // never made: nothing to close
  done_.wait(lock, [this] { return outcome_.has_value(); });
  if (outcome_->result && *outcome_->result) IgnoreError((*outcome_->result)->Close());
}

void PendingSubscription::run() {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
  }
  Outcome outcome = request_(abandoned_);
  std::lock_guard lock(mu_);
  outcome_ = std::move(outcome);
  done_.notify_all();
}

PendingSubscription::Result PendingSubscription::Await(bool report) {
  run();  // unless a batch has made it, or is making it
  Outcome outcome;
  {
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return outcome_.has_value(); });
    outcome = std::move(*outcome_);
    outcome_ = Outcome{std::unexpected(Failure::Plain("subscription awaited twice")), {}};
  }
  if (!outcome.result && report && outcome.failureLine) outcome.failureLine();
  return std::move(outcome.result);
}

RequestBatch::~RequestBatch() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  more_.notify_all();
  for (auto& t : threads_) t.join();
}

void RequestBatch::Add(PendingSubscription& pending) {
  // Enough in flight to keep the server busy while each waits for its answer.
  constexpr std::size_t kThreads = 8;
  std::lock_guard lock(mu_);
  queue_.push_back(&pending);
  if (threads_.size() < kThreads && threads_.size() < queue_.size()) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Made by the threads there are, or else by Await.
    }
  }
  more_.notify_one();
}

void RequestBatch::work() {
  while (true) {
    PendingSubscription* next = nullptr;
    {
      std::unique_lock lock(mu_);
      more_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      next = queue_.front();
      queue_.pop_front();
    }
    next->run();
  }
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
  SubscriptionSet watches;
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
    if (!watch) return std::unexpected(watch.error());
    watches.Add(std::move(*watch));
  }
  {
    std::unique_lock lock(firsts->mu);
    firsts->cv.wait_for(lock, kLastWait, [&] { return firsts->got == channels.size(); });
  }
  watches.CloseAll();
  std::lock_guard lock(firsts->mu);
  return firsts->messages;
}

std::expected<void, Failure> Conn::Send(const Event& message, const EventNotes& notes) {
  auto bytes = Encode(message);
  if (!bytes) return std::unexpected(bytes.error());
  const Outgoing event{.bytes = std::move(*bytes), .number = ++sent_, .notes = notes};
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
