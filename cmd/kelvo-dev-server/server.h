// The request handlers: a NATS connection, the protocol's subscriptions on it, and the state
// they drive, with a timer thread for redeliveries and heartbeats.
#pragma once

#include <nats/nats.h>

#include <condition_variable>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kelvo-dev-server/options.h"
#include "cmd/kelvo-dev-server/state.h"
#include "lib/base/environment.h"

namespace kelvo::devserver {

// The NATS connection the server speaks through; reconnects for ever after a loss. The
// credentials and TLS files come from env's NATS_* variables, as for kelvo.
class NatsConnection {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<NatsConnection>, Failure> Connect(
      const std::string& urls, const std::string& tlsCA, const Environment& env);
  ~NatsConnection();
  natsConnection* get() const { return nc_; }

 private:
  explicit NatsConnection(natsConnection* nc) : nc_(nc) {}
  natsConnection* nc_;
};

class Server final : private Outbox {
 public:
  // Subscribes to the cluster's subjects; the subscriptions are in place on the NATS server
  // when it returns. Refuses when another server already answers for the cluster id.
  [[nodiscard]] static std::expected<std::unique_ptr<Server>, Failure> Start(
      natsConnection* nc, const Options& options);
  // Stops the timer and unsubscribes, then waits (at most 2 s) until the handlers already
  // queued have run. Destroy the server only after the library is closed (nats_CloseAndWait),
  // for a handler that outlasted the wait.
  void Stop();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  Server(natsConnection* nc, const Options& options, std::string id);

  [[nodiscard]] std::expected<void, Failure> subscribe();
  void timerLoop();
  // Under mu_: makes the timer look again by `due` when it would sleep past it.
  void wakeTimerBy(Clock::time_point due);
  void respond(natsMsg* request, const std::string& payload);

  void Deliver(const Delivery& d) override;
  void Heartbeat(const std::string& inbox, const std::string& token) override;

  struct PendingConnect {  // waiting to learn whether the previous holder of the id lives
    std::string reply;
    ConnectArgs args;
    int pingInterval, pingMaxOut;
    Clock::time_point deadline;
  };
  void respondTo(const std::string& reply, const std::string& payload);
  void refuseConnect(const std::string& reply, const std::string& clientID, const std::string& why);
  void completeConnect(const PendingConnect& c);

  void onConnect(natsMsg* m);
  void onDuplicateAnswer(natsMsg* m);
  void onPing(natsMsg* m);
  void onPublish(natsMsg* m);
  void onSubscribe(natsMsg* m);
  void onUnsubscribe(natsMsg* m, bool keepDurable);
  void onClose(natsMsg* m);
  void onAck(natsMsg* m);
  void onHeartbeatAnswer(natsMsg* m);

  natsConnection* nc_;
  std::string cluster_;
  std::string discover_, pings_, pubPrefix_, subRequests_, unsubRequests_, subCloseRequests_,
      closeRequests_, ackPrefix_, heartbeatPrefix_, duplicatePrefix_;
  Clock::duration heartbeatInterval_;
  // guards state_, stopping_, pendingConnects_, nextToken_, delayedAcks_, timerDue_ and
  // completedSubs_
  std::mutex mu_;
  State state_;
  bool stopping_ = false;
  std::map<std::string, PendingConnect> pendingConnects_;  // by token of the check
  std::uint64_t nextToken_ = 1;
  Clock::duration ackDelay_{};
  struct DelayedAck {
    Clock::time_point due;
    std::string reply, payload;
  };
  std::vector<DelayedAck> delayedAcks_;  // in the order they are due
  std::condition_variable wake_;
  // When the timer will look next; until its first look, it has yet to see anything.
  Clock::time_point timerDue_ = Clock::time_point::min();
  std::thread timer_;
  struct Handler {
    Server* server;
    void (*handle)(Server*, natsMsg*);
  };
  std::vector<std::unique_ptr<Handler>> handlers_;  // the subscriptions' closures
  std::vector<natsSubscription*> subs_;
  std::size_t completedSubs_ = 0;  // subscriptions whose last handler has returned
  std::condition_variable subsCompleted_;
};

}  // namespace kelvo::devserver
