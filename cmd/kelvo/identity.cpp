/*
 * Derives repeatable names from the SHA-1 of a command line: the client id joins it to the host
 * name, while the default subject leaves the host out, so the same command shares that subject
 * across hosts.
 */
#include "cmd/kelvo/identity.h"

#include <openssl/evp.h>
#include <sys/utsname.h>

#include <cerrno>
#include <span>

#include "lib/text/hex.h"

namespace kelvo {
namespace {

// Borrows the text without copying, so the text must outlive the span.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Digest commandLineDigest(std::string_view commandLine) {
  Digest digest{};
  unsigned int size = 0;
  // One-shot digest: SHA-1 is always available in libcrypto, so this cannot fail in practice.
  EVP_Digest(commandLine.data(), commandLine.size(), digest.data(), &size, EVP_sha1(), nullptr);
  return digest;
}

std::string sha1Hex(std::string_view text) {
  std::string hex;
  text::AppendHex(hex, commandLineDigest(text));
  return hex;
}

std::expected<std::string, Failure> hostname() {
  utsname names{};
  if (uname(&names) != 0) return std::unexpected(Failure::Syscall("uname", errno));
  return std::string(names.nodename);
}

std::string clientId(std::string_view hostname, const Digest& digest) {
  std::string id = "kelvo-";
  // Hex keeps dots and other punctuation of a host name out of the id: "db1" becomes 646231.
  text::AppendHex(id, bytesOf(hostname));
  text::AppendHex(id, digest);
  return id;
}

std::string defaultSubject(const Digest& digest) {
  std::string subject = "kelvo.cmd.";
  text::AppendHex(subject, digest);
  return subject;
}

}  // namespace kelvo
