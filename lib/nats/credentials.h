// NATS's own conventions for credentials and TLS, read from the environment as the NATS tools
// read them, each only when set and not empty:
//   NATS_CREDS            credentials file: a user JWT and its NKey seed
//   NATS_NKEY             NKey seed file
//   NATS_USER, NATS_PASSWORD
//   NATS_CA               trusted CA certificates
//   NATS_CERT, NATS_KEY   client certificate and its private key, for mutual TLS
// Credentials in a server URL win: with any, NATS_CREDS, NATS_NKEY, NATS_USER and NATS_PASSWORD
// are not used. Any of NATS_CA, NATS_CERT and NATS_KEY switches TLS on.
#pragma once

#include <nats/nats.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/environment.h"
#include "lib/base/failure.h"

namespace kelvo {

// Sets the environment's credentials and TLS files on the options for the servers in urls.
// Every file is read and checked first, so that one that cannot be used fails now, with a text
// that names the variable and the file (NATS_CREDS "/path": no NKey seed found) and never
// repeats a secret, rather than when the library reads it while connecting.
[[nodiscard]] std::expected<void, Failure> ApplyCredentials(natsOptions* opts,
                                                            std::span<const std::string> urls,
                                                            const Environment& env);

// The public key ("U…") of the user NKey seed in a credentials or seed file, as ApplyCredentials
// would find it; the reason, without the secret, when there is none.
[[nodiscard]] std::expected<std::string, Failure> UserPublicKeyIn(const std::string& path);

// SSL_CERT_FILE, the trust OpenSSL opens by itself when TLS is set up, obeys the rule of the
// files above: when it names something that is not a regular file (a FIFO would hold the open
// until someone writes to it), a failure now. Call before TLS is switched on.
[[nodiscard]] std::expected<void, Failure> CheckTrustFile(const Environment& env);

// Connects through connect (a libnats connect call, returning its status) and connects again
// when the server refused the authentication, four attempts in all. libnats 3.4 sends no
// signature of the server's nonce when the signature's first byte is zero (its base64 encoder
// takes such bytes for an empty text), so the server refuses one connect in 256 made with an
// NKey or a credentials file; the next connect signs another nonce. Other refusals cost three
// more attempts, a few milliseconds, and fail as before.
constexpr int kAuthAttempts = 4;
template <class Connect>
[[nodiscard]] natsStatus ConnectRetryingAuthRefusal(Connect&& connect) {
  natsStatus s = connect();
  for (int attempt = 1; attempt < kAuthAttempts && s == NATS_CONNECTION_AUTH_FAILED; ++attempt) {
    s = connect();
  }
  return s;
}

}  // namespace kelvo
