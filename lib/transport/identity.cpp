// SHA1_Init and its kin are deprecated in favour of EVP, which looks the digest up in a provider
// first; see Sha1Digest.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "lib/transport/identity.h"

#include <openssl/sha.h>
#include <sys/utsname.h>

#include <cerrno>
#include <span>
#include <tuple>

#include "lib/text/hex.h"

namespace kelvo {
namespace {

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Digest Sha1Digest(std::string_view commandLine) {
  static_assert(std::tuple_size_v<Digest> == SHA_DIGEST_LENGTH);
  // libcrypto's own SHA-1, called directly: through EVP (or SHA1()) the first digest of a run
  // fetches the algorithm from the default provider, work that libnats's start of OpenSSL does
  // not share (bench/RESULTS.md has its cost). These calls cannot fail.
  Digest digest{};
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, commandLine.data(), commandLine.size());
  SHA1_Final(digest.data(), &ctx);
  return digest;
}

std::string Sha1Hex(std::string_view text) {
  std::string hex;
  text::AppendHex(hex, Sha1Digest(text));
  return hex;
}

std::expected<std::string, Failure> hostname() {
  utsname names{};
  if (uname(&names) != 0) return std::unexpected(Failure::Syscall("uname", errno));
  return std::string(names.nodename);
}

std::string clientId(std::string_view hostname, const Digest& digest) {
  std::string id = "kelvo-";
  text::AppendHex(id, bytesOf(hostname));
  text::AppendHex(id, digest);
  return id;
}

std::string DefaultSubject(const Digest& digest) {
  std::string subject = "kelvo.cmd.";
  text::AppendHex(subject, digest);
  return subject;
}

}  // namespace kelvo
