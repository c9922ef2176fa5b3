// The NATS Streaming publication in flight: sent once, then waited for again rather than sent
// again while its session lives and the link has not been broken since it was sent, so that an
// event is not stored twice on a live session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/transport/delivery.h"
#include "lib/transport/streaming.h"

namespace kelvo {

// What one wait for a publication came to.
struct PublishResult {
  natsStatus status;
  std::string refusal;   // the server's text, for NATS_ERR
  bool pending = false;  // no outcome yet: the library still waits for the acknowledgement
};

struct PubAck;

class PublicationInFlight {
 public:
  // The link came back: a wait under way ends at once, and a publication sent before it may be
  // lost, so it is sent again.
  void Reconnected();

  // Sends the event on session (unless it is in flight there already), then waits at most
  // `wait` for its outcome.
  PublishResult Try(stanConnection* session, const std::string& subject, const Outgoing& event,
                    Clock::duration wait);

 private:
  struct InFlight {
    std::uint64_t number;
    stanConnection* session;
    std::uint64_t reconnects;
    // Sent soon after the link came back: it may have reached no streaming server either, since
    // the server reconnects to NATS too, so it is sent again once its wait is over.
    bool afterReconnect;
    std::shared_ptr<PubAck> ack;
  };
  std::optional<InFlight> inFlight_;
  std::atomic<std::uint64_t> reconnects_ = 0;
  std::atomic<Clock::rep> reconnectedAt_ = 0;  // steady clock ticks of the last reconnection
  std::mutex watchMu_;
  std::shared_ptr<PubAck> watched_;  // the acknowledgement waited for, woken by a reconnection
};

}  // namespace kelvo
