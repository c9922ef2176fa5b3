/*
 * Makes throwaway credentials for a NATS server and its clients: NKey pairs, a chain of signed
 * JWTs and PEM certificates. MakeOperatorSetup creates three key pairs and has signedJWT build,
 * hash and sign the claims; the OperatorSetup it returns renders itself as server configuration
 * and as a credentials file. MakeCertificates instead runs openssl step by step in the caller's
 * directory, where the signing steps read files that earlier steps wrote. Failures come back as
 * text in the unexpected value.
 */
#include "tests/support/nats_auth.h"

#include <openssl/evp.h>

#include <ctime>
#include <fstream>
#include <vector>

#include "lib/nats/nkey.h"
#include "tests/support/process.h"

namespace kelvo::test {
namespace {

using nkey::KeyPair;
using nkey::Type;

// EVP_EncodeBlock writes padded base64 and a closing NUL, so the buffer holds four characters per
// started group of three bytes, plus one. For 4 bytes that is 4 * 2 + 1 = 9; the resize keeps 8
// characters, and dropping two '=' leaves 6.
std::string base64url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(std::size_t(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

// A JWT as the NATS server reads it: Ed25519 signed by the issuer's NKey. `nats` is the claim
// object of the subject's role.
std::expected<std::string, std::string> signedJWT(const KeyPair& issuer, const std::string& subject,
                                                  const std::string& name,
                                                  const std::string& nats) {
  // The text lacks its opening brace so that the id can go in front once it is known. Strings go
  // in unescaped, so the names must need no JSON escape.
  const std::string claims = R"("iat":)" + std::to_string(std::time(nullptr)) + R"(,"iss":")" +
                             issuer.PublicKey() + R"(","name":")" + name + R"(","sub":")" +
                             subject + R"(","nats":)" + nats + "}";
  // The id is the hash of the claims without the id itself; the brace that ends claims closes this
  // object.
  const std::string body = R"({"jti":")" + sha256Hex(claims) + R"(",)" + claims;
  // The signature covers both encoded parts and their dot, so the string signed here must be
  // returned unchanged.
  const std::string signedPart =
      base64url(R"({"typ":"JWT","alg":"ed25519-nkey"})") + "." + base64url(body);
  auto signature = issuer.Sign(signedPart);
  if (!signature) return std::unexpected(signature.error().String());
  return signedPart + "." + base64url(*signature);
}

constexpr std::string_view kOperatorClaims = R"({"type":"operator","version":2})";
constexpr std::string_view kAccountClaims =
    R"({"limits":{"subs":-1,"data":-1,"payload":-1,"imports":-1,"exports":-1,)"
    R"("wildcards":true,"conn":-1,"leaf":-1},"default_permissions":{"pub":{},"sub":{}},)"
    R"("type":"account","version":2})";
constexpr std::string_view kUserClaims =
    R"({"pub":{},"sub":{},"subs":-1,"data":-1,"payload":-1,"type":"user","version":2})";

}  // namespace

std::expected<NKeyUser, std::string> MakeNKeyUser() {
  auto user = KeyPair::Create(Type::User);
  if (!user) return std::unexpected(user.error().String());
  return NKeyUser{user->PublicKey(), user->Seed()};
}

std::expected<OperatorSetup, std::string> MakeOperatorSetup() {
  auto op = KeyPair::Create(Type::Operator);
  auto account = KeyPair::Create(Type::Account);
  auto user = KeyPair::Create(Type::User);
  if (!op || !account || !user) return std::unexpected("cannot make NKeys");
  OperatorSetup setup;
  // The operator signs itself and the account, and the account signs the user. Each issuer is thus
  // the subject of the token above it, which lets the server follow a user back to its operator.
  auto opJWT = signedJWT(*op, op->PublicKey(), "test-operator", std::string(kOperatorClaims));
  auto accountJWT = signedJWT(*op, account->PublicKey(), "jobs", std::string(kAccountClaims));
  auto userJWT = signedJWT(*account, user->PublicKey(), "job-runner", std::string(kUserClaims));
  if (!opJWT) return std::unexpected(opJWT.error());
  if (!accountJWT) return std::unexpected(accountJWT.error());
  if (!userJWT) return std::unexpected(userJWT.error());
  // Only the user's seed is handed out. The operator's and account's private keys stay in this
  // function, so the caller cannot sign further tokens for this setup.
  return OperatorSetup{.operatorJWT = *opJWT,
                       .accountPublicKey = account->PublicKey(),
                       .accountJWT = *accountJWT,
                       .userJWT = *userJWT,
                       .userSeed = user->Seed()};
}

std::string OperatorSetup::ServerConfig() const {
  return "operator: " + operatorJWT + "\nresolver: MEMORY\nresolver_preload: {\n  " +
         accountPublicKey + ": " + accountJWT + "\n}\n";
}

std::string OperatorSetup::Credentials() const {
  return "-----BEGIN NATS USER JWT-----\n" + userJWT +
         "\n------END NATS USER JWT------\n\n"
         "************************* IMPORTANT *************************\n"
         "NKEY Seed printed below can be used to sign and prove identity.\n"
         "NKEYs are sensitive and should be treated as secrets.\n\n"
         "-----BEGIN USER NKEY SEED-----\n" +
         userSeed +
         "\n------END USER NKEY SEED------\n\n"
         "*************************************************************\n";
}

std::expected<TestCertificates, std::string> MakeCertificates(const TempDir& dir) {
  const TestCertificates certs{dir.File("ca.pem"), dir.File("server.pem"), dir.File("server.key"),
                               dir.File("client.pem"), dir.File("client.key")};
  const std::string caKey = dir.File("ca.key");
  // sign() finds its files by name: sign("server") reads server.cnf and server.csr and writes
  // server.pem, so the names here, in the requests and in certs must agree.
  std::ofstream(dir.File("server.cnf")) << "subjectAltName=IP:127.0.0.1\n";
  std::ofstream(dir.File("client.cnf")) << "extendedKeyUsage=clientAuth\n";
  // A new EC key (quick to make) into keyFile, then the rest of the request.
  auto request = [](const std::string& keyFile, std::vector<std::string> rest) {
    std::vector<std::string> words = {"openssl", "req",      "-newkey",
                                      "ec",      "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                      "-nodes",  "-keyout",  keyFile};
    words.insert(words.end(), rest.begin(), rest.end());
    return words;
  };
  auto sign = [&](const std::string& who) -> std::vector<std::string> {
    const std::string csr = dir.File(who + ".csr"), pem = dir.File(who + ".pem");
    const std::string ext = dir.File(who + ".cnf");
    // The extensions come from the .cnf file, since x509 -req does not take them from the request
    // by default. -CAcreateserial makes the CA's serial file when there is none yet.
    return {"openssl",         "x509", "-req", "-in",   csr, "-CA",      certs.ca, "-CAkey", caKey,
            "-CAcreateserial", "-out", pem,    "-days", "2", "-extfile", ext};
  };
  // The order matters: the CA's key and certificate must exist before anything is signed, and each
  // request before the sign() that reads it.
  const std::vector<std::vector<std::string>> steps = {
      request(caKey, {"-x509", "-out", certs.ca, "-days", "2", "-subj", "/CN=kelvo test CA"}),
      request(certs.serverKey, {"-out", dir.File("server.csr"), "-subj", "/CN=127.0.0.1"}),
      sign("server"),
      request(certs.clientKey, {"-out", dir.File("client.csr"), "-subj", "/CN=kelvo job"}),
      sign("client"),
  };
  for (const auto& step : steps) {
    ProcessOptions o;
    o.args = step;
    o.workDir = dir.Path();
    auto r = RunProcess(std::move(o));
    if (!r) return std::unexpected(r.error());
    // Comparing the text also catches a death by signal, which reads "signal N". The remaining
    // steps are then not run.
    if (r->status.String() != "exit status 0") return std::unexpected(r->err);
  }
  return certs;
}

}  // namespace kelvo::test
