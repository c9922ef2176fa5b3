// NATS's own authentication and TLS, made for a test: NKey users, an operator with an account
// and a user in JWT form as nats-server's operator mode expects them, and certificates. Keys
// and JWTs are made here, certificates by the openssl command; no NATS tool is needed.
#pragma once

#include <expected>
#include <string>

#include "tests/support/temp_dir.h"

namespace kelvo::test {

// A user of NKey authentication.
struct NKeyUser {
  std::string publicKey;  // "U…", for the server's configuration
  std::string seed;       // "SU…", the secret a client signs with
};
std::expected<NKeyUser, std::string> MakeNKeyUser();

// An operator, one account signed by it, and one user of that account.
struct OperatorSetup {
  std::string operatorJWT;
  std::string accountPublicKey, accountJWT;
  std::string userJWT, userSeed;
  // The nats-server configuration lines of operator mode with the account preloaded.
  std::string ServerConfig() const;
  // A credentials file's text: the user's JWT and seed between NATS's markers.
  std::string Credentials() const;
};
std::expected<OperatorSetup, std::string> MakeOperatorSetup();

// A throwaway certificate authority, a server certificate for 127.0.0.1 and a client
// certificate signed by it: PEM files in dir.
struct TestCertificates {
  std::string ca, serverCert, serverKey, clientCert, clientKey;
};
std::expected<TestCertificates, std::string> MakeCertificates(const TempDir& dir);

}  // namespace kelvo::test
