#include "lib/nats/nats_options.h"

#include "lib/nats/credentials.h"
#include "lib/nats/nats_status.h"
#include "lib/nats/random_generator.h"
#include "lib/nats/refusals.h"
#include "lib/text/server_list.h"

namespace kelvo {
namespace {

constexpr std::int64_t kOpenTimeoutMs = 2000;    // opening the NATS connection to one server
constexpr std::int64_t kReconnectWaitMs = 2000;  // between attempts on the same server
constexpr std::int64_t kWriteDeadlineMs = 2000;  // a stalled server must not block a publish
// A server that stops answering (frozen, or cut off without a reset) is left for another of the
// list once two pings in a row went unanswered: after 4 to 6 s of silence, where the library's
// default of two minutes kept kelvo on it for 4 to 6 minutes.
constexpr std::int64_t kPingIntervalMs = 2000;
constexpr int kMaxPingsOut = 2;

}  // namespace

std::expected<NatsOptions, Failure> NatsOptionsFor(const std::vector<std::string>& urls,
                                                   const Environment& env) {
  StartRandomGenerator();  // libnats starts with its first options
  natsOptions* raw = nullptr;
  if (natsStatus s = natsOptions_Create(&raw); s != NATS_OK) return std::unexpected(NatsFailure(s));
  NatsOptions opts(raw);
  std::vector<const char*> servers;
  for (const auto& u : urls) servers.push_back(u.c_str());
  natsStatus s = NATS_OK;
  if (!servers.empty()) s = natsOptions_SetServers(raw, servers.data(), int(servers.size()));
  if (text::WantsTLS(urls)) {
    if (auto trusted = CheckTrustFile(ProcessEnvironment()); !trusted) {
      return std::unexpected(trusted.error());
    }
  }
  if (s == NATS_OK && text::WantsTLS(urls)) s = natsOptions_SetSecure(raw, true);
  if (s == NATS_OK) s = natsOptions_SetTimeout(raw, kOpenTimeoutMs);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(raw, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(raw, kReconnectWaitMs);
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(raw, 0);
  if (s == NATS_OK) s = natsOptions_SetWriteDeadline(raw, kWriteDeadlineMs);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(raw, kPingIntervalMs);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(raw, kMaxPingsOut);
  // A publication is written in the call rather than left to the library's flusher thread,
  // which waits for more to send before it puts it on the socket: twice in every run, and in
  // the ack of the message that opens a gate.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(raw, true);
  // Otherwise an environment variable could make all subscriptions share one thread.
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(raw, false);
  if (s == NATS_OK) s = ReportRefusals(raw);
  if (s != NATS_OK) return std::unexpected(NatsFailure(s));
  if (auto applied = ApplyCredentials(raw, urls, env); !applied) {
    return std::unexpected(applied.error());
  }
  return opts;
}

std::string ConnectedURL(natsConnection* nc) {
  char buf[1024] = {};
  if (natsConnection_GetConnectedUrl(nc, buf, sizeof buf) != NATS_OK) return {};
  return text::WithoutUserInfo(buf);
}

}  // namespace kelvo
