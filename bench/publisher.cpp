/*
 * Opens one libnats connection over the chosen transport and publishes on it synchronously.
 * Connect builds an Impl, fills in only the handles its transport needs and hands it to the
 * Publisher, whose Publish then branches on the transport stored there. Failures travel back as
 * text made from the libnats status and last error.
 */
#define NATS_HAS_STREAMING
#include "bench/publisher.h"

#include <nats/nats.h>
#include <unistd.h>

namespace kelvo::bench {
namespace {

std::string failureText(natsStatus s) {
  return std::string(natsStatus_GetText(s)) + ": " + nats_GetLastError(nullptr);
}

}  // namespace

struct Publisher::Impl {
  Transport transport = Transport::Streaming;
  stanConnection* sc = nullptr;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  // Handles that were never set stay null, which the libnats destroy calls accept, so a partly
  // connected Impl can be dropped too. The JetStream context goes before the connection it was
  // made from.
  ~Impl() {
    if (sc != nullptr) stanConnection_Destroy(sc);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  }
};

Publisher::Publisher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Publisher::~Publisher() = default;

std::expected<std::unique_ptr<Publisher>, std::string> Publisher::Connect(
    Transport transport, const std::string& url, const std::string& clusterID) {
  auto impl = std::make_unique<Impl>();
  impl->transport = transport;
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url.c_str());
  natsOptions_SetSendAsap(opts, true);
  natsStatus s = NATS_OK;
  if (transport == Transport::Streaming) {
    stanConnOptions* so = nullptr;
    stanConnOptions_Create(&so);
    stanConnOptions_SetNATSOptions(so, opts);
    stanConnOptions_SetPubAckWait(so, 20000);
    // NATS Streaming refuses a second client with an id already in use, so the process id keeps
    // benches running side by side apart.
    const std::string id = "bench-publisher-" + std::to_string(getpid());
    s = stanConnection_Connect(&impl->sc, clusterID.c_str(), id.c_str(), so);
    stanConnOptions_Destroy(so);
    if (s != NATS_OK) impl->sc = nullptr;
  } else {
    s = natsConnection_Connect(&impl->nc, opts);
    if (s == NATS_OK) s = natsConnection_JetStream(&impl->js, impl->nc, nullptr);
  }
  // The connection holds its own copy of the options, so these are freed on success and failure
  // alike.
  natsOptions_Destroy(opts);
  if (s != NATS_OK) return std::unexpected(failureText(s));
  return std::unique_ptr<Publisher>(new Publisher(std::move(impl)));
}

std::expected<void, std::string> Publisher::Publish(const std::string& channel,
                                                    std::string_view data) {
  natsStatus s;
  if (impl_->transport == Transport::Streaming) {
    s = stanConnection_Publish(impl_->sc, channel.c_str(), data.data(), int(data.size()));
  } else {
    jsErrCode code = jsErrCode(0);
    // The null reply argument only drops the acknowledgement's details; the call still waits for
    // it.
    s = js_Publish(nullptr, impl_->js, channel.c_str(), data.data(), int(data.size()), nullptr,
                   &code);
  }
  if (s != NATS_OK) return std::unexpected(failureText(s));
  return {};
}

}  // namespace kelvo::bench
