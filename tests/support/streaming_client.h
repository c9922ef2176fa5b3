// The tests' own streaming client through libnats, independent of kelvo's code: publishes,
// subscribes with every start position and acknowledgement mode, reads back everything stored
// on a channel, and reports a lost connection.
#pragma once

#ifndef NATS_HAS_STREAMING
#define NATS_HAS_STREAMING  // libnats's streaming client API
#endif
#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"

namespace kelvo::test {

// The text of the last failure, as a server gave it: without libnats's "(file:line): " prefix,
// and after the status's own text unless it is the bare NATS_ERR.
std::string NatsFailureText(natsStatus s);

struct Received {
  std::uint64_t seq;
  std::string data;
  std::int64_t timestamp;
  bool redelivered;
};

struct SubSettings {
  std::string durable;
  enum { NewOnly, Last, First, Sequence, Delta } start = NewOnly;
  std::uint64_t sequence = 0;
  std::int64_t deltaMillis = 0;
  int maxInFlight = 0;  // 0: the client's default
  int ackWaitMs = 0;    // 0: the client's default
  bool manualAck = false;
};

// One subscription of a StreamingClient, which owns it; the messages it received so far.
class Subscription {
 public:
  ~Subscription();
  bool WaitFor(size_t n, std::chrono::milliseconds deadline = kDeadline);
  // Waits until a message satisfying `pred` has arrived.
  template <class Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds deadline = kDeadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline,
                        [&] { return std::any_of(got_.begin(), got_.end(), pred); });
  }
  std::vector<Received> Got();
  std::vector<std::string> Data();
  // With manual acknowledgements: acknowledges the held message `seq`.
  bool Ack(std::uint64_t seq);
  std::expected<void, std::string> Close();
  std::expected<void, std::string> Unsubscribe();

 private:
  friend class StreamingClient;
  static void onMsg(stanConnection*, stanSubscription*, const char*, stanMsg* m, void* closure);
  stanSubscription* sub_ = nullptr;
  bool manual_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> got_;
  std::map<std::uint64_t, stanMsg*> held_;
};

struct ClientSettings {
  int pingInterval = 0;  // s; 0 (with pingMaxOut 0): the library's pings
  int pingMaxOut = 0;
  // Reconnect to the NATS server every 100 ms without a limit (the library: every 2 s, 60 times).
  bool reconnectQuickly = false;
};

// One streaming connection, closed and destroyed with the object.
class StreamingClient {
 public:
  static std::expected<std::unique_ptr<StreamingClient>, std::string> Connect(
      const std::string& url, const std::string& clusterID, const std::string& clientID,
      ClientSettings settings = {});
  ~StreamingClient();
  StreamingClient(const StreamingClient&) = delete;
  StreamingClient& operator=(const StreamingClient&) = delete;

  // Publishes and waits for the server's acknowledgement; the failure's text otherwise.
  std::expected<void, std::string> Publish(const std::string& channel, std::string_view data);
  // Retries while the NATS connection is being re-established.
  std::expected<void, std::string> PublishPatiently(const std::string& channel,
                                                    std::string_view data);
  std::expected<Subscription*, std::string> Subscribe(const std::string& channel,
                                                      SubSettings o = {});

  // The data of every message stored on the channel, oldest first. A marker published last
  // tells where the stored messages end, so no wait depends on timing.
  std::expected<std::vector<std::string>, std::string> History(const std::string& channel);

  std::expected<void, std::string> Close();
  // The text the client reported when it gave the connection up; empty while it holds.
  std::string WaitLost(std::chrono::milliseconds deadline = kDeadline);

 private:
  StreamingClient() = default;
  static void onLost(stanConnection*, const char* text, void* closure);
  stanConnection* sc_ = nullptr;
  std::vector<std::unique_ptr<Subscription>> subs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string lost_;
};

}  // namespace kelvo::test
