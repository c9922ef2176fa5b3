// The run's one link to the streaming server: connecting under the run's identity, publishing
// lifecycle events on the reporting subject, and the durable subscriptions of the start gates.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/kelvo/events.h"
#include "cmd/kelvo/failure.h"
#include "cmd/kelvo/message.h"

namespace kelvo {

// Runs on the subscription's own delivery thread; the message is acknowledged when it returns.
using MessageHandler = std::function<void(const Message&)>;

struct SubscriptionOptions {
  std::string DurableName;
};

class Subscription {
 public:
  struct Impl;
  explicit Subscription(std::unique_ptr<Impl> impl);
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();  // closes when still open

  // Closes the subscription and keeps the durable (and its position) on the server: the system
  // never unsubscribes. The handler may still run once while this returns.
  std::optional<Failure> Close();

 private:
  std::unique_ptr<Impl> impl_;
};

class Conn {
 public:
  struct Impl;
  Conn(std::unique_ptr<Impl> impl, std::string subject);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();  // closes when still open; every Subscription must be gone by then

  // Publishes the event on Subject and waits for the server's acknowledgement. A short outage
  // does not lose the event: the same bytes are tried again (the link reconnects by itself, a
  // streaming session lost through its pings is opened again under the same client id) until
  // acknowledged or a minute has passed since the first attempt.
  std::optional<Failure> Send(const Event& message);

  // A durable subscription on the channel, delivering new messages only when the server holds
  // no durable of that name yet. The handler can run before this returns.
  std::expected<std::unique_ptr<Subscription>, Failure> Subscribe(const std::string& channel,
                                                                  MessageHandler handler,
                                                                  const SubscriptionOptions& opts);

  // Sends the server the close request for the client id, then closes the NATS connection.
  std::optional<Failure> Close();

 private:
  std::unique_ptr<Impl> impl_;

 public:
  std::string Subject;  // the reporting subject
};

// Connects to the streaming cluster through the NATS servers listed in url (comma separated)
// under clientId; logs "connected to <url> as <clientId>" at DEBUG on success.
std::expected<std::unique_ptr<Conn>, Failure> NewConn(std::string_view clusterID,
                                                      std::string_view clientId,
                                                      std::string_view url, std::string subject);

// The URL with its user part (user name, password or token) removed.
std::string withoutUserInfo(std::string_view url);

}  // namespace kelvo
