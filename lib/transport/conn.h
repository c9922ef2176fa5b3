// The run's one link to the event server: connecting under the run's identity, publishing
// lifecycle events on the reporting subject, and the durable subscriptions of the start gates;
// beside them, the watches through which kelvo-events looks at channels without taking anything.
// Two transports implement it, NATS Streaming and JetStream; the run sees no difference.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/environment.h"
#include "lib/base/failure.h"
#include "lib/events/events.h"
#include "lib/events/message.h"
#include "lib/transport/delivery.h"

namespace kelvo {

// Runs on the subscription's own delivery thread; the message is acknowledged when it returns.
using MessageHandler = std::function<void(const Message&)>;

struct SubscriptionOptions {
  std::string DurableName;
  // A durable made for the first time begins with the messages stored this long before now
  // rather than with new ones (zero); one that exists resumes where it was left either way.
  std::chrono::milliseconds FirstStartAgo{0};
};

// Where a watch begins on its channel.
enum class From {
  New,   // the messages published after it was made
  All,   // every message the channel holds, oldest first, then the new ones
  Last,  // the last message the channel holds, then the new ones
};

class Subscription {
 public:
  Subscription() = default;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  virtual ~Subscription() = default;  // closes when still open

  // Whether the server held no durable of its name until this subscription made it, so that
  // only messages from now on (or of SubscriptionOptions::FirstStartAgo) reach it. False where
  // the transport cannot tell (NATS Streaming).
  virtual bool MadeNow() const { return false; }

  // Closes the subscription and keeps the durable (and its position) on the server: the system
  // never unsubscribes. A watch leaves nothing behind. The handler may still run once while this
  // returns.
  [[nodiscard]] virtual std::expected<void, Failure> Close() = 0;
};

// Subscriptions held together: closed newest first, on every way out. A close's failure is
// dropped, since nothing could be done with it then.
class SubscriptionSet {
 public:
  SubscriptionSet() = default;
  SubscriptionSet(const SubscriptionSet&) = delete;
  SubscriptionSet& operator=(const SubscriptionSet&) = delete;
  ~SubscriptionSet() { CloseAll(); }

  void Add(std::unique_ptr<Subscription> sub) { subs_.push_back(std::move(sub)); }
  void CloseAll() {
    while (!subs_.empty()) {
      IgnoreError(subs_.back()->Close());
      subs_.pop_back();
    }
  }

 private:
  std::vector<std::unique_ptr<Subscription>> subs_;
};

// A gate's subscription requested and not yet awaited. Handed to a RequestBatch, its request
// runs on one of the batch's threads, beside the other gates', so that a run with many gates
// waits for the server's answers together rather than one after another; else Await makes it.
class PendingSubscription {
 public:
  using Result = std::expected<std::unique_ptr<Subscription>, Failure>;
  // What the request gives, and a line to log with its failure (empty: none), logged only when
  // the failure is reported, on the awaiting thread, so that the lines keep the gates' order.
  struct Outcome {
    Result result;
    std::function<void()> failureLine;
    // The durable did not exist before this request: it begins now (JetStream, which can tell;
    // false on NATS Streaming).
    bool durableMade = false;
  };
  // request runs with a flag that is set once its answer no longer matters, so that it stops
  // trying again (through a cluster's elections) and ends.
  using Request = std::function<Outcome(const std::atomic<bool>& abandoned)>;

  explicit PendingSubscription(Request request) : request_(std::move(request)) {}
  PendingSubscription(const PendingSubscription&) = delete;
  PendingSubscription& operator=(const PendingSubscription&) = delete;
  ~PendingSubscription();  // awaits; a subscription made and not taken is closed

  // The answer, once; report: whether a failure's line is logged (false after the run has
  // failed on an earlier gate, which alone is reported).
  [[nodiscard]] Result Await(bool report = true);
  // Its answer no longer matters (an earlier gate has failed): a request that tries again ends.
  // It is still to be awaited, so that what it made is closed.
  void Abandon() { abandoned_ = true; }

 private:
  friend class RequestBatch;
  void run();  // the request, once, wherever it runs first

  Request request_;
  std::atomic<bool> abandoned_ = false;
  std::mutex mu_;
  std::condition_variable done_;
  bool started_ = false;
  std::optional<Outcome> outcome_;
};

// The threads that make a run's gate requests: a few, since each request mostly waits for the
// server, and a thread per gate would cost more in its start and in the client's lock than it
// saves. They are born with the signal mask of the thread that adds the requests. Every request
// added is made before the batch is gone, so each must outlive the batch.
class RequestBatch {
 public:
  RequestBatch() = default;
  RequestBatch(const RequestBatch&) = delete;
  RequestBatch& operator=(const RequestBatch&) = delete;
  ~RequestBatch();

  void Add(PendingSubscription& pending);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable more_;
  std::deque<PendingSubscription*> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// One gate of a waiting run, as the run shows it to others.
struct WaitingGate {
  std::string channel;
  std::optional<std::uint64_t> openedBy = {};  // the stream sequence of the success that opened it
};

class Conn {
 public:
  explicit Conn(std::string subject) : Subject(std::move(subject)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  virtual ~Conn() = default;  // closes when still open; every Subscription must be gone by then

  // Publishes the event on Subject and waits for the server's acknowledgement. A short outage
  // does not lose the event: the same bytes are tried again (the link reconnects by itself)
  // until acknowledged or a minute has passed since the first attempt. notes go with it where
  // the transport can carry them.
  [[nodiscard]] std::expected<void, Failure> Send(const Event& message,
                                                  const EventNotes& notes = {});

  // A durable subscription on the channel, delivering new messages only (or those of
  // opts.FirstStartAgo) when the server holds no durable of that name yet. The handler can run
  // before this returns.
  [[nodiscard]] virtual std::expected<std::unique_ptr<Subscription>, Failure> Subscribe(
      const std::string& channel, MessageHandler handler, const SubscriptionOptions& opts) = 0;

  // Subscribe, to be made by a RequestBatch (or by the await) and awaited through the result, so
  // that the requests of several gates are in flight together. The handler can run before the
  // await.
  [[nodiscard]] virtual std::unique_ptr<PendingSubscription> Request(
      const std::string& channel, MessageHandler handler, const SubscriptionOptions& opts);

  // A subscription without a durable, starting at `from`: it moves no durable's position and
  // takes nothing any gate waits for. On JetStream the channel's stream is found or made as for
  // a gate. The handler can run before this returns.
  [[nodiscard]] virtual std::expected<std::unique_ptr<Subscription>, Failure> Watch(
      const std::string& channel, MessageHandler handler, From from) = 0;

  // The last message stored on each channel, in the order given; nullopt for a channel that
  // holds none. Here through a watch from the last message of each: the server sends it as soon
  // as it takes the watch, so a channel that stays silent for a moment holds none.
  [[nodiscard]] virtual std::expected<std::vector<std::optional<Message>>, Failure> Last(
      const std::vector<std::string>& channels);

  // Shows others that the run waits at its gates (given in the order of the command line, each
  // made by Subscribe or Request under opts), or brings what it shows up to date. Returns at
  // once: the server is told from a thread of the connection's, at best effort, and again every
  // hour while the run waits. JetStream only; NATS Streaming shows nothing.
  virtual void ShowWaiting(const std::vector<WaitingGate>& /*gates*/,
                           const SubscriptionOptions& /*opts*/) {}
  // The run waits no more: what ShowWaiting showed is taken back, also from that thread. Close
  // does it too, for a run that ends before its launch.
  virtual void StopWaiting() {}

  // Ends the session on the server, then closes the NATS connection.
  [[nodiscard]] virtual std::expected<void, Failure> Close() = 0;

  std::string Subject;  // the reporting subject

 protected:
  // One attempt at storing the event, waiting at most `left` for the acknowledgement.
  virtual Attempt publish(const Outgoing& event, Clock::duration left) = 0;

 private:
  std::uint64_t sent_ = 0;
};

// Which server kelvo speaks to.
enum class Transport { Streaming, JetStream };

// What the environment chooses beside the command line.
struct TransportChoice {
  Transport transport = Transport::Streaming;
  int streamReplicas = 1;      // JetStream: the replicas of a stream kelvo makes
  bool replicasGiven = false;  // KELVO_STREAM_REPLICAS set, rather than the default
  // JetStream: the prefix of the connection's inboxes, where the answers to its requests and its
  // gates' deliveries arrive; a user's permissions can then keep them from every other user.
  std::string inboxPrefix = "_INBOX";
};

// KELVO_TRANSPORT unset, "" or "stan": NATS Streaming; "jetstream": JetStream.
// KELVO_STREAM_REPLICAS unset or "": 1; else 1 to 5.
// KELVO_INBOX_PREFIX unset or "": "_INBOX"; else a literal NATS subject. Any other value is
// refused.
[[nodiscard]] std::expected<TransportChoice, Failure> TransportFrom(const Environment& env);

struct ConnSettings {
  TransportChoice choice;
  std::string url;        // the NATS servers, comma separated
  std::string clusterID;  // NATS Streaming only
  std::string clientId;
  std::string subject;    // the reporting subject; empty for a connection that only watches
  std::string host = {};  // the host name the run reports (JetStream: a header on its events)
  // NATS Streaming: the subscriptions' deliveries share a few of the library's threads rather
  // than one each, which a run of many gates starts and wakes at a cost. Only for a process whose
  // handlers return at once (a run's gates): one blocked handler holds up the others on its
  // thread, the session's own among them.
  bool sharedDelivery = false;
};

// Connects through the NATS servers of settings.url; logs "connected to <url> as <clientId>" at
// DEBUG on success. On JetStream the reporting subject's stream is found or made here.
[[nodiscard]] std::expected<std::unique_ptr<Conn>, Failure> NewConn(const ConnSettings& settings);

}  // namespace kelvo
