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

#include "cmd/kelvo/cli.h"
#include "cmd/kelvo/failure.h"

namespace kelvo {

// Sets the environment's credentials and TLS files on the options for the servers in urls.
// Every file is read and checked first, so that one that cannot be used fails now, with a text
// that names the variable and the file (NATS_CREDS "/path": no NKey seed found) and never
// repeats a secret, rather than when the library reads it while connecting.
[[nodiscard]] std::expected<void, Failure> ApplyCredentials(natsOptions* opts,
                                                            std::span<const std::string> urls,
                                                            const Environment& env);

}  // namespace kelvo
