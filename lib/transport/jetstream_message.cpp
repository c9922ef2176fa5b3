/*
 * Opens a NATS connection with a JetStream context on it, turns received messages into Message
 * values, and ends a watch's subscription. The context is made from the connection, so the
 * connection must come first. Library failures while connecting or closing come back as a Failure,
 * while metadata or headers that can't be read just leave their fields unfilled.
 */
#include "lib/transport/jetstream_message.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "lib/nats/credentials.h"
#include "lib/nats/nats_handle.h"
#include "lib/nats/nats_options.h"
#include "lib/nats/nats_status.h"
#include "lib/text/server_list.h"

namespace kelvo {

std::expected<JetStreamLink, Failure> ConnectJetStream(const ConnSettings& settings,
                                                       std::int64_t apiWaitMs) {
  auto opts = NatsOptionsFor(text::ServerURLs(settings.url));
  if (!opts) return std::unexpected(opts.error());
  if (natsStatus s =
          natsOptions_SetCustomInboxPrefix(opts->get(), settings.choice.inboxPrefix.c_str());
      s != NATS_OK) {
    return std::unexpected(NatsFailure(s));
  }
  JetStreamLink link;
  natsConnection* rawConn = nullptr;
  if (natsStatus s =
          ConnectRetryingAuthRefusal([&] { return natsConnection_Connect(&rawConn, opts->get()); });
      s != NATS_OK) {
    return std::unexpected(NatsFailure(s));
  }
  // Owned by link before the context is requested, so the early return below also releases the
  // connection.
  link.nc.reset(rawConn);
  jsOptions contextOptions;
  jsOptions_Init(&contextOptions);
  contextOptions.Wait = apiWaitMs;
  jsCtx* rawJs = nullptr;
  if (natsStatus s = natsConnection_JetStream(&rawJs, link.nc.get(), &contextOptions);
      s != NATS_OK) {
    return std::unexpected(NatsFailure(s));
  }
  link.js.reset(rawJs);
  return link;
}

Message JetStreamMessageOf(natsMsg* msg) {
  Message m{
      .Sequence = natsMsg_GetSequence(msg),
      .Subject = natsMsg_GetSubject(msg),
      .Data = std::string(natsMsg_GetData(msg), std::size_t(natsMsg_GetDataLength(msg))),
      .Timestamp = natsMsg_GetTime(msg),
  };
  jsMsgMetaData* raw = nullptr;
  // Sequence 0 means the message doesn't carry its own, so the metadata is asked; if that fails
  // too, Sequence stays 0.
  if (natsMsg_GetSequence(msg) == 0 && natsMsg_GetMetaData(&raw, msg) == NATS_OK) {
    JsMsgMetaData md(raw);
    m.Sequence = md->Sequence.Stream;
    m.Timestamp = md->Timestamp;
    // The count includes this delivery: 1 is the first, 2 or more a repeat.
    m.Redelivered = md->NumDelivered > 1;
  }
  auto header = [msg](const char* key) {
    const char* value = nullptr;
    return natsMsgHeader_Get(msg, key, &value) == NATS_OK && value != nullptr ? value : "";
  };
  m.Run = header(kRunHeader);
  m.Host = header(kHostHeader);
  m.After = header(kAfterHeader);
  if (const std::string_view elapsed = header(kElapsedHeader); !elapsed.empty()) {
    std::int64_t ms = 0;
    // The whole value must be a number: "1500" sets 1500, while "15ms" stops at the 'm' and is
    // ignored, as is one too large for 64 bits.
    if (auto [end, error] = std::from_chars(elapsed.data(), elapsed.data() + elapsed.size(), ms);
        error == std::errc() && end == elapsed.data() + elapsed.size()) {
      m.ElapsedMs = ms;
    }
  }
  return m;
}

std::expected<void, Failure> JetStreamWatch::Close() {
  if (sub_ == nullptr) return {};
  // The status is kept until the handle is destroyed and cleared, so a failed unsubscribe is
  // reported once and a second Close, such as the destructor's, does nothing.
  natsStatus s = natsSubscription_Unsubscribe(sub_);
  natsSubscription_Destroy(sub_);
  sub_ = nullptr;
  if (s != NATS_OK) return std::unexpected(NatsFailure(s));
  return {};
}

}  // namespace kelvo
