/*
 * Translates the client library's status codes into failure texts, and tells the statuses worth
 * another try from the rest. Common statuses have fixed wording; others borrow the library's last
 * error text. That text is kept per thread, so convert a status on the thread whose call failed,
 * before making further library calls there.
 */
#include "lib/nats/nats_status.h"

#include "lib/text/error_origin.h"

namespace kelvo {

std::string LastErrorText() {
  const char* raw = nats_GetLastError(nullptr);
  // A null text is replaced by an empty one, which callers test for to fall back on the status's
  // own text.
  return std::string(text::WithoutOrigin(raw != nullptr ? raw : ""));
}

std::string LastErrorText(natsStatus s) {
  std::string said = LastErrorText();
  return said.empty() ? natsStatus_GetText(s) : said;
}

Failure NatsFailure(natsStatus s) {
  switch (s) {
    case NATS_NO_SERVER:
      return Failure::Plain("nats: no servers available for connection");
    case NATS_CONNECTION_AUTH_FAILED:
      return Failure::Plain("nats: authorization violation");
    case NATS_CONNECTION_CLOSED:
      return Failure::Plain("nats: connection closed");
    case NATS_SECURE_CONNECTION_REQUIRED:
      return Failure::Plain("nats: secure connection required");
    case NATS_SECURE_CONNECTION_WANTED:
      return Failure::Plain("nats: secure connection not available");
    case NATS_STALE_CONNECTION:
      return Failure::Plain("nats: stale connection");
    case NATS_TIMEOUT:
      return Failure::Plain("nats: timeout");
    case NATS_INSUFFICIENT_BUFFER:
      return Failure::Plain("nats: outbound buffer limit exceeded");
    case NATS_MAX_PAYLOAD:
      return Failure::Plain("nats: maximum payload exceeded");
    case NATS_NO_RESPONDERS:
      return Failure::Plain("nats: no responders available for request");
    case NATS_INVALID_ARG:
      return Failure::Plain(LastErrorText());  // the URL parser's own words
    default: {
      std::string text = LastErrorText();
      if (text.empty()) text = natsStatus_GetText(s);
      return Failure::Plain("nats: " + text);
    }
  }
}

// The insufficient-buffer status belongs here because NatsOptionsFor sets the reconnect buffer to
// zero, so a publication made during a reconnect has nowhere to wait. After a timeout the server
// may already hold the message, so trying again can send it twice.
bool IsOutage(natsStatus s) {
  switch (s) {
    case NATS_TIMEOUT:
    case NATS_CONNECTION_CLOSED:
    case NATS_INSUFFICIENT_BUFFER:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_IO_ERROR:
    case NATS_STALE_CONNECTION:
    case NATS_NOT_YET_CONNECTED:
      return true;
    default:
      return false;
  }
}

}  // namespace kelvo
