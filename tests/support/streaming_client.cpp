#define NATS_HAS_STREAMING
#include "tests/support/streaming_client.h"

#include <nats/nats.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>

#include "tests/support/process.h"

namespace kelvo::test {
namespace {

constexpr std::string_view kMarker = "end-of-history-";

std::string failureText(natsStatus s) {
  return std::string(natsStatus_GetText(s)) + ": " + nats_GetLastError(nullptr);
}

struct Collector {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> data;
};

// The closure is a heap-held shared_ptr, released when the library is done with the handler.
void collect(stanConnection*, stanSubscription*, const char*, stanMsg* msg, void* closure) {
  auto& c = *static_cast<std::shared_ptr<Collector>*>(closure);
  {
    std::lock_guard lock(c->mu);
    c->data.emplace_back(stanMsg_GetData(msg), size_t(stanMsg_GetDataLength(msg)));
  }
  c->changed.notify_all();
  stanMsg_Destroy(msg);
}

void release(void* closure) {
  delete static_cast<std::shared_ptr<Collector>*>(closure);
}

}  // namespace

struct ChannelClient::Impl {
  stanConnection* sc = nullptr;
  ~Impl() {
    if (sc != nullptr) stanConnection_Destroy(sc);
  }
};

ChannelClient::ChannelClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChannelClient::~ChannelClient() = default;

std::expected<std::unique_ptr<ChannelClient>, std::string> ChannelClient::Connect(
    const std::string& url, const std::string& clusterID, const std::string& clientID) {
  stanConnOptions* opts = nullptr;
  stanConnOptions_Create(&opts);
  stanConnOptions_SetURL(opts, url.c_str());
  // Long enough for a server that holds acknowledgements back (--ack-delay).
  stanConnOptions_SetPubAckWait(opts, 60000);
  auto impl = std::make_unique<Impl>();
  natsStatus s = stanConnection_Connect(&impl->sc, clusterID.c_str(), clientID.c_str(), opts);
  stanConnOptions_Destroy(opts);
  if (s != NATS_OK) {
    impl->sc = nullptr;
    return std::unexpected(failureText(s));
  }
  return std::unique_ptr<ChannelClient>(new ChannelClient(std::move(impl)));
}

std::expected<void, std::string> ChannelClient::Publish(const std::string& channel,
                                                        std::string_view data) {
  natsStatus s = stanConnection_Publish(impl_->sc, channel.c_str(), data.data(), int(data.size()));
  if (s != NATS_OK) return std::unexpected(failureText(s));
  return {};
}

std::expected<std::vector<std::string>, std::string> ChannelClient::History(
    const std::string& channel) {
  const std::string marker = std::string(kMarker) + std::to_string(std::random_device{}());
  if (auto published = Publish(channel, marker); !published)
    return std::unexpected(published.error());
  auto collector = std::make_shared<Collector>();
  auto* closure = new std::shared_ptr<Collector>(collector);
  stanSubOptions* opts = nullptr;
  stanSubOptions_Create(&opts);
  stanSubOptions_DeliverAllAvailable(opts);
  stanSubscription* sub = nullptr;
  natsStatus s = stanConnection_Subscribe(&sub, impl_->sc, channel.c_str(), collect, closure, opts);
  stanSubOptions_Destroy(opts);
  if (s != NATS_OK) {
    delete closure;
    return std::unexpected(failureText(s));
  }
  stanSubscription_SetOnCompleteCB(sub, release, closure);
  // Messages published after the marker may come too; the history ends at the marker.
  std::vector<std::string> got;
  bool complete = false;
  {
    std::unique_lock lock(collector->mu);
    complete = collector->changed.wait_for(lock, kDeadline, [&] {
      return std::ranges::find(collector->data, marker) != collector->data.end();
    });
    got.assign(collector->data.begin(), std::ranges::find(collector->data, marker));
  }
  stanSubscription_Unsubscribe(sub);
  stanSubscription_Destroy(sub);
  if (!complete) return std::unexpected("the history of " + channel + " did not arrive");
  // Markers of earlier calls are stored on the channel too.
  std::erase_if(got, [](const std::string& data) { return data.starts_with(kMarker); });
  return got;
}

}  // namespace kelvo::test
