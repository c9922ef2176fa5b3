// Its header hides the streaming API of the NATS client unless asked for it.
#define NATS_HAS_STREAMING
#include "lib/transport/stan_publication.h"

#include <condition_variable>

namespace kelvo {

// One publication's outcome, handed over by the library's acknowledgement handler. The library
// calls the handler exactly once for every publication it took: on the acknowledgement, at the
// end of its own ack wait, or when the connection closes. A wait may stop earlier and wait again
// later, so the state is shared with the handler.
struct PubAck {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string error;  // empty: acknowledged
};

namespace {

void onPubAck(const char*, const char* error, void* closure) {
  auto* held = static_cast<std::shared_ptr<PubAck>*>(closure);
  const std::shared_ptr<PubAck> ack = *held;
  delete held;
  {
    std::lock_guard lock(ack->mu);
    ack->done = true;
    if (error != nullptr) ack->error = error;
  }
  ack->cv.notify_all();
}

// A publication the library took, or the status of why it did not take it.
std::expected<std::shared_ptr<PubAck>, natsStatus> startPublication(stanConnection* sc,
                                                                    const std::string& subject,
                                                                    const std::string& bytes) {
  auto ack = std::make_shared<PubAck>();
  auto* held = new std::shared_ptr<PubAck>(ack);
  natsStatus s = stanConnection_PublishAsync(sc, subject.c_str(), bytes.data(), int(bytes.size()),
                                             onPubAck, held);
  if (s != NATS_OK) {
    delete held;  // not taken: the handler is never called
    return std::unexpected(s);
  }
  return ack;
}

// Waits at most `wait` for the outcome, so that the time an event is tried for is bounded by
// Send's budget rather than by the library's ack wait; or until `interrupted` holds.
template <class Interrupted>
PublishResult awaitOutcome(PubAck& ack, Clock::duration wait, Interrupted interrupted) {
  std::unique_lock lock(ack.mu);
  ack.cv.wait_for(lock, wait, [&] { return ack.done || interrupted(); });
  if (!ack.done) return {NATS_TIMEOUT, {}, true};
  if (ack.error.empty()) return {NATS_OK, {}};
  // The library's own texts carry no prefix; a refusal is the server's text.
  if (ack.error == "publish ack timeout") return {NATS_TIMEOUT, {}};
  if (ack.error == natsStatus_GetText(NATS_CONNECTION_CLOSED)) return {NATS_CONNECTION_CLOSED, {}};
  return {NATS_ERR, ack.error};
}

}  // namespace

void PublicationInFlight::Reconnected() {
  reconnectedAt_ = Clock::now().time_since_epoch().count();
  ++reconnects_;
  std::lock_guard lock(watchMu_);
  if (watched_) {
    std::lock_guard ackLock(watched_->mu);
    watched_->cv.notify_all();
  }
}

PublishResult PublicationInFlight::Try(stanConnection* session, const std::string& subject,
                                       const Outgoing& event, Clock::duration wait) {
  if (!inFlight_ || inFlight_->number != event.number || inFlight_->session != session ||
      inFlight_->reconnects != reconnects_) {
    inFlight_.reset();
    const std::uint64_t reconnects = reconnects_;
    auto started = startPublication(session, subject, event.bytes);
    if (!started) return {started.error(), {}};
    constexpr auto kServerBack = std::chrono::seconds(10);
    const bool afterReconnect =
        reconnects != 0 &&
        Clock::now() - Clock::time_point(Clock::duration(reconnectedAt_.load())) < kServerBack;
    inFlight_ = InFlight{event.number, session, reconnects, afterReconnect, *started};
    std::lock_guard lock(watchMu_);
    watched_ = inFlight_->ack;
  }
  const InFlight& f = *inFlight_;
  const PublishResult r = awaitOutcome(*f.ack, wait, [&] { return f.reconnects != reconnects_; });
  // Still unanswered on a live session: the same publication is waited for again, since
  // sending it again could store it twice.
  if (r.pending) {
    if (f.afterReconnect && f.reconnects == reconnects_) inFlight_.reset();
    return r;
  }
  inFlight_.reset();
  return r;
}

}  // namespace kelvo
