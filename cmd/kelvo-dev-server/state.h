// The streaming server's state: clients, channels with their messages, subscriptions and
// durables. Protocol-free: requests come in as plain values, and whatever has to go out (a
// message to a subscriber, a heartbeat) goes through an Outbox. Not thread-safe: the caller
// serialises every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "lib/base/failure.h"

namespace kelvo::devserver {

using Clock = std::chrono::steady_clock;

struct Delivery {
  const std::string& inbox;
  const std::string& channel;
  std::uint64_t sequence;
  const std::string& reply;  // the publisher's
  const std::string& data;
  std::int64_t timestamp;  // ns since the Unix epoch
  bool redelivered;
};

class Outbox {
 public:
  virtual ~Outbox() = default;
  virtual void Deliver(const Delivery& d) = 0;
  // An empty request to a client's heartbeat inbox whose answer comes back with `token`.
  virtual void Heartbeat(const std::string& inbox, const std::string& token) = 0;
};

struct HeartbeatSettings {
  Clock::duration interval = std::chrono::seconds(30);
  Clock::duration timeout = std::chrono::seconds(10);
  int failCount = 10;
};

struct ConnectArgs {
  std::string clientID;
  std::string heartbeatInbox;
  std::string connID;
};

enum class StartPosition { NewOnly = 0, LastReceived, TimeDeltaStart, SequenceStart, First };

struct SubscribeArgs {
  std::string clientID;
  std::string channel;
  std::string queueGroup;
  std::string inbox;
  std::int32_t maxInFlight = 0;
  std::int32_t ackWaitSeconds = 0;
  std::string durableName;
  StartPosition startPosition = StartPosition::NewOnly;
  std::uint64_t startSequence = 0;
  std::int64_t startTimeDelta = 0;  // ns
};

struct Subscribed {
  std::string ackInbox;
  bool resumed;  // an existing durable took it up
};

// Refusal texts, as clients expect them.
namespace refusal {
inline constexpr const char* kInvalidClientID =
    "stan: invalid clientID: only alphanumeric and `-` or `_` characters allowed";
inline constexpr const char* kAlreadyRegistered = "stan: clientID already registered";
inline constexpr const char* kUnknownClientID = "stan: unknown clientID";
inline constexpr const char* kInvalidSubject = "stan: invalid subject";
inline constexpr const char* kInvalidPublish = "stan: invalid publish request";
inline constexpr const char* kDuplicateDurable = "stan: duplicate durable registration";
inline constexpr const char* kInvalidAckWait = "stan: invalid ack wait time, should be >= 1s";
inline constexpr const char* kInvalidMaxInFlight = "stan: invalid MaxInflight, should be >= 1";
inline constexpr const char* kInvalidSubscription = "stan: invalid subscription";
inline constexpr const char* kUnknownConnection =
    "client has been replaced or is no longer registered";
inline constexpr const char* kMissingHeartbeatInbox = "stan: missing heartbeat inbox";
inline constexpr const char* kNoInbox = "stan: invalid subscription inbox";
inline constexpr const char* kNoQueueGroups = "stan: queue subscriptions are not supported";
}  // namespace refusal

bool ValidClientID(const std::string& id);

class State {
 public:
  State(Outbox& out, HeartbeatSettings hb, std::string ackPrefix);
  ~State();

  // The heartbeat inbox of a registered client, for the duplicate check.
  std::optional<std::string> HeartbeatInboxOf(const std::string& clientID) const;
  // Registers a client; one registered under the same id is closed first (the caller has made
  // sure that it no longer answers).
  [[nodiscard]] std::expected<void, Failure> Connect(const ConnectArgs& args,
                                                     Clock::time_point now);
  bool KnownConnection(const std::string& connID) const;
  // Stores a message; the sequence number it got.
  [[nodiscard]] std::expected<std::uint64_t, Failure> Publish(const std::string& clientID,
                                                              const std::string& connID,
                                                              const std::string& channel,
                                                              std::string reply, std::string data,
                                                              Clock::time_point now);
  // Registers a subscription; nothing is delivered until StartDelivery, so that the reply
  // can go out before the first message.
  [[nodiscard]] std::expected<Subscribed, Failure> Subscribe(const SubscribeArgs& args,
                                                             Clock::time_point now);
  void StartDelivery(const std::string& ackInbox, Clock::time_point now);
  // Subscription close (keeps a durable) or unsubscribe (deletes it).
  [[nodiscard]] std::expected<void, Failure> Unsubscribe(const std::string& clientID,
                                                         const std::string& ackInbox,
                                                         bool keepDurable);
  [[nodiscard]] std::expected<void, Failure> Close(const std::string& clientID);
  void Ack(const std::string& ackInbox, std::uint64_t sequence, Clock::time_point now);
  void HeartbeatAnswered(const std::string& token);
  // Redeliveries past their ack wait, heartbeats due, removal of clients that stopped
  // answering. Returns when it wants to be called next.
  Clock::time_point Tick(Clock::time_point now);

  struct Channel;
  struct Subscription;
  struct Client;

 private:
  using DurableKey = std::tuple<std::string, std::string, std::string>;  // client, channel, name

  Channel& channel(const std::string& name);
  void closeClient(const std::string& clientID, const char* why);
  void endSubscription(Subscription& sub, bool keepDurable);
  void pump(Subscription& sub, Clock::time_point now);
  void send(Subscription& sub, std::uint64_t sequence, bool redelivered, Clock::time_point now);
  void startAt(Subscription& sub, const SubscribeArgs& args);

  Outbox& out_;
  HeartbeatSettings hb_;
  std::string ackPrefix_;
  std::uint64_t nextID_ = 1;
  std::map<std::string, std::unique_ptr<Client>> clients_;
  std::map<std::string, std::string> connections_;      // connID -> clientID
  std::map<std::string, std::string> heartbeatTokens_;  // token -> clientID
  std::map<std::string, std::unique_ptr<Channel>> channels_;
  std::map<std::uint64_t, std::unique_ptr<Subscription>> subs_;
  std::map<std::string, std::uint64_t> byAckInbox_;  // active subscriptions
  std::map<DurableKey, std::uint64_t> durables_;
};

}  // namespace kelvo::devserver
