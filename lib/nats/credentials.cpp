#include "lib/nats/credentials.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/base/systext.h"
#include "lib/log/default.h"
#include "lib/nats/nats_status.h"
#include "lib/nats/nkey.h"
#include "lib/text/ascii.h"
#include "lib/text/server_list.h"

namespace kelvo {
namespace {

// Far above any credentials file or CA bundle; a device such as /dev/zero must not be read for
// ever.
constexpr std::size_t kMaxFileSize = 4 << 20;

std::optional<std::string> setting(const Environment& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

Failure fileFailure(std::string_view variable, const std::string& path, std::string_view reason) {
  return Failure::Plain(std::string(variable) + " " + Quote(path) + ": " + std::string(reason));
}
Failure fileFailure(std::string_view variable, const std::string& path, const Failure& reason) {
  return fileFailure(variable, path, reason.String());
}

struct Descriptor {
  int value;
  ~Descriptor() {
    if (value >= 0) close(value);
  }
};

// A file's bytes, wiped from memory when they go: they may hold a secret.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  FileBytes(FileBytes&& other) noexcept : bytes_(std::move(other.bytes_)), mode_(other.mode_) {}
  ~FileBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  std::string_view View() const { return bytes_; }
  mode_t Mode() const { return mode_; }

  // The reason a file cannot be read is the system's text for it. Only a regular file is read:
  // opening a FIFO would wait for a writer, and a device could be read for ever. The open itself
  // must not wait, hence O_NONBLOCK, which changes nothing for a regular file.
  static std::expected<FileBytes, Failure> Read(const std::string& path) {
    const Descriptor fd{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (fd.value < 0) return std::unexpected(Failure::Plain(ErrnoText(errno)));
    struct stat st {};
    if (fstat(fd.value, &st) != 0) return std::unexpected(Failure::Plain(ErrnoText(errno)));
    if (S_ISDIR(st.st_mode)) return std::unexpected(Failure::Plain(ErrnoText(EISDIR)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(Failure::Plain("not a regular file"));
    // Read in place, so that no copy of a secret is left behind unwiped.
    FileBytes file;
    file.mode_ = st.st_mode;
    file.bytes_.resize(kMaxFileSize + 1);
    std::size_t size = 0;
    while (size < file.bytes_.size()) {
      const ssize_t n = read(fd.value, file.bytes_.data() + size, file.bytes_.size() - size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(Failure::Plain(ErrnoText(errno)));
      if (n == 0) break;
      size += std::size_t(n);
    }
    if (size > kMaxFileSize) return std::unexpected(Failure::Plain("larger than 4 MiB"));
    file.bytes_.resize(size);
    return file;
  }

 private:
  std::string bytes_;
  mode_t mode_ = 0;
};

// As ssh does for a private key, a secret that others than its owner may read (or change) gets
// a warning; it is still used.
void warnIfOpen(std::string_view variable, const std::string& path, mode_t mode) {
  const mode_t permissions = mode & 07777;
  if ((permissions & 077) == 0) return;
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", unsigned(permissions));
  log::Warningf(
      "%s %s: permissions %s are too open for a secret; make it readable by its owner "
      "only (chmod 600)",
      variable, Quote(path), octal);
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The framing of NATS's credentials files: "-----BEGIN NATS USER JWT-----", a line of its own
// holding the token, "------END NATS USER JWT------".
bool isMarker(std::string_view line) {
  return line.size() >= 6 && line.starts_with("---") && line.ends_with("---");
}

bool isToken(std::string_view line) {
  return !line.empty() && std::ranges::all_of(line, [](char c) {
    return text::IsAlnum(c) || c == '_' || c == '-' || c == '.' || c == '=';
  });
}

// The tokens between markers, in the order of the file: the user JWT first, then the seed.
std::vector<std::string_view> framedTokens(const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
    if (isMarker(lines[i]) && isToken(lines[i + 1]) && isMarker(lines[i + 2])) {
      tokens.push_back(lines[i + 1]);
      i += 2;
    }
  }
  return tokens;
}

// Three parts of base64url text, as a JWT has.
bool isJWT(std::string_view token) {
  return std::ranges::count(token, '.') == 2 && !token.starts_with('.') && !token.ends_with('.') &&
         token.find("..") == std::string_view::npos && token.find('=') == std::string_view::npos;
}

struct SeedLine {
  std::string_view text;
  bool userPrefix;  // framed, or on a line starting with "SU"
};

// Where the library looks for the seed: the second framed token, or else a line starting with
// "SU", the prefix of every user seed. Failing that, a line with an operator's ("SO") or an
// account's ("SA") seed, so that the refusal can name what the file holds instead.
std::optional<SeedLine> seedIn(std::string_view text) {
  const auto lines = linesOf(text);
  if (auto tokens = framedTokens(lines); tokens.size() >= 2) return SeedLine{tokens[1], true};
  for (std::string_view prefix : {"SU", "SO", "SA"}) {
    auto line =
        std::ranges::find_if(lines, [&](std::string_view l) { return l.starts_with(prefix); });
    if (line != lines.end()) return SeedLine{*line, prefix == "SU"};
  }
  return std::nullopt;
}

// The library reads lines that end in "\n" alone and would take a '\r' as part of a token.
bool hasCRLF(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos;
}

// The public key of the file's user seed, or the reason there is none.
std::expected<std::string, Failure> userKeyIn(std::string_view text) {
  auto seed = seedIn(text);
  if (!seed) return std::unexpected(Failure::Plain("no user NKey seed found"));
  auto key = nkey::KeyPair::FromSeed(seed->text);
  if (!key && !seed->userPrefix) return std::unexpected(Failure::Plain("no user NKey seed found"));
  if (!key) return std::unexpected(Failure::Plain("invalid NKey seed"));
  switch (key->type()) {
    case nkey::Type::User:
      return key->PublicKey();
    case nkey::Type::Operator:
      return std::unexpected(Failure::Plain("an operator NKey seed, not a user one"));
    case nkey::Type::Account:
      return std::unexpected(Failure::Plain("an account NKey seed, not a user one"));
  }
  return std::unexpected(Failure::Plain("not a user NKey seed"));
}

std::expected<void, Failure> applyCreds(natsOptions* opts, const std::string& path) {
  constexpr std::string_view kVar = "NATS_CREDS";
  auto file = FileBytes::Read(path);
  if (!file) return std::unexpected(fileFailure(kVar, path, file.error()));
  if (hasCRLF(file->View())) return std::unexpected(fileFailure(kVar, path, "lines end in CR LF"));
  auto tokens = framedTokens(linesOf(file->View()));
  if (tokens.empty() || !isJWT(tokens[0])) {
    return std::unexpected(fileFailure(kVar, path, "no user JWT found"));
  }
  if (auto key = userKeyIn(file->View()); !key) {
    return std::unexpected(fileFailure(kVar, path, key.error()));
  }
  if (natsStatus s = natsOptions_SetUserCredentialsFromFiles(opts, path.c_str(), nullptr); s)
    return std::unexpected(fileFailure(kVar, path, LastErrorText(s)));
  warnIfOpen(kVar, path, file->Mode());
  return {};
}

std::expected<void, Failure> applyNKey(natsOptions* opts, const std::string& path) {
  constexpr std::string_view kVar = "NATS_NKEY";
  auto file = FileBytes::Read(path);
  if (!file) return std::unexpected(fileFailure(kVar, path, file.error()));
  if (hasCRLF(file->View())) return std::unexpected(fileFailure(kVar, path, "lines end in CR LF"));
  auto key = userKeyIn(file->View());
  if (!key) return std::unexpected(fileFailure(kVar, path, key.error()));
  if (natsStatus s = natsOptions_SetNKeyFromSeed(opts, key->c_str(), path.c_str()); s)
    return std::unexpected(fileFailure(kVar, path, LastErrorText(s)));
  warnIfOpen(kVar, path, file->Mode());
  return {};
}

std::expected<void, Failure> applyUser(natsOptions* opts, const Environment& env) {
  auto user = setting(env, "NATS_USER");
  auto password = setting(env, "NATS_PASSWORD");
  if (!user && password)
    return std::unexpected(Failure::Plain("NATS_PASSWORD is set without NATS_USER"));
  if (!user) return {};
  if (natsStatus s =
          natsOptions_SetUserInfo(opts, user->c_str(), password ? password->c_str() : nullptr);
      s)
    return std::unexpected(Failure::Plain("nats: " + LastErrorText(s)));
  return {};
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
Bio memoryBio(std::string_view bytes) {
  return Bio(BIO_new_mem_buf(bytes.data(), int(bytes.size())), BIO_free);
}

using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using PrivateKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The first PEM certificate of the file.
std::expected<Certificate, Failure> certificateIn(std::string_view variable,
                                                  const std::string& path) {
  auto file = FileBytes::Read(path);
  if (!file) return std::unexpected(fileFailure(variable, path, file.error()));
  auto bio = memoryBio(file->View());
  Certificate cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  ERR_clear_error();
  if (!cert) return std::unexpected(fileFailure(variable, path, "no certificate found"));
  return cert;
}

// Called by OpenSSL for an encrypted key: no passphrase can be asked for, and OpenSSL's own
// prompt on the terminal must never appear.
int noPassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

struct KeyFile {
  PrivateKey key;
  mode_t mode;
};

std::expected<KeyFile, Failure> privateKeyIn(const std::string& path) {
  constexpr std::string_view kVar = "NATS_KEY";
  auto file = FileBytes::Read(path);
  if (!file) return std::unexpected(fileFailure(kVar, path, file.error()));
  auto bio = memoryBio(file->View());
  bool asked = false;
  PrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, &asked), EVP_PKEY_free);
  ERR_clear_error();
  if (!key && asked)
    return std::unexpected(fileFailure(kVar, path, "the private key is encrypted"));
  if (!key) return std::unexpected(fileFailure(kVar, path, "no private key found"));
  return KeyFile{std::move(key), file->Mode()};
}

std::expected<void, Failure> applyTLS(natsOptions* opts, const Environment& env);

}  // namespace

std::expected<void, Failure> CheckTrustFile(const Environment& env) {
  auto path = setting(env, "SSL_CERT_FILE");
  if (!path) return {};
  const Descriptor fd{open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  struct stat st {};
  // One that is missing or unreadable is OpenSSL's to report, as before.
  if (fd.value < 0 || fstat(fd.value, &st) != 0 || S_ISREG(st.st_mode)) return {};
  // /dev/null is the usual way to trust no certificate at all: it reads as empty at once.
  if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) return {};
  return std::unexpected(fileFailure("SSL_CERT_FILE", *path, "not a regular file"));
}

namespace {

std::expected<void, Failure> applyTLS(natsOptions* opts, const Environment& env) {
  auto ca = setting(env, "NATS_CA");
  auto certPath = setting(env, "NATS_CERT");
  auto keyPath = setting(env, "NATS_KEY");
  if (certPath && !keyPath)
    return std::unexpected(Failure::Plain("NATS_CERT is set without NATS_KEY"));
  if (keyPath && !certPath)
    return std::unexpected(Failure::Plain("NATS_KEY is set without NATS_CERT"));
  if (!ca && !certPath) return {};
  if (auto trusted = CheckTrustFile(env); !trusted) return trusted;
  if (ca) {
    if (auto cert = certificateIn("NATS_CA", *ca); !cert) return std::unexpected(cert.error());
    if (natsStatus s = natsOptions_LoadCATrustedCertificates(opts, ca->c_str()); s)
      return std::unexpected(fileFailure("NATS_CA", *ca, LastErrorText(s)));
  }
  if (certPath) {
    auto cert = certificateIn("NATS_CERT", *certPath);
    if (!cert) return std::unexpected(cert.error());
    auto key = privateKeyIn(*keyPath);
    if (!key) return std::unexpected(key.error());
    const bool matches = X509_check_private_key(cert->get(), key->key.get()) == 1;
    ERR_clear_error();
    if (!matches)
      return std::unexpected(fileFailure("NATS_KEY", *keyPath, "does not match NATS_CERT"));
    if (natsStatus s = natsOptions_LoadCertificatesChain(opts, certPath->c_str(), keyPath->c_str());
        s)
      return std::unexpected(fileFailure("NATS_CERT", *certPath, LastErrorText(s)));
    warnIfOpen("NATS_KEY", *keyPath, key->mode);
  }
  if (natsStatus s = natsOptions_SetSecure(opts, true); s)
    return std::unexpected(Failure::Plain("nats: " + LastErrorText(s)));
  return {};
}

}  // namespace

std::expected<std::string, Failure> UserPublicKeyIn(const std::string& path) {
  auto file = FileBytes::Read(path);
  if (!file) return std::unexpected(file.error());
  return userKeyIn(file->View());
}

std::expected<void, Failure> ApplyCredentials(natsOptions* opts, std::span<const std::string> urls,
                                              const Environment& env) {
  // For URL credentials to win, the environment's stay out. The library sends a URL's user
  // instead of the NATS_USER or NATS_NKEY set on the options, but a credentials file's JWT beside
  // it, and reads that file at each connect, failing on one it cannot use. It also presents a
  // URL's user to the other servers of the list, so one such URL settles it for all.
  if (std::ranges::none_of(urls, [](const std::string& u) { return text::HasUserInfo(u); })) {
    auto creds = setting(env, "NATS_CREDS");
    auto nkey = setting(env, "NATS_NKEY");
    if (creds && nkey)
      return std::unexpected(Failure::Plain("NATS_CREDS and NATS_NKEY exclude each other"));
    if (creds) {
      if (auto applied = applyCreds(opts, *creds); !applied) return applied;
    }
    if (nkey) {
      if (auto applied = applyNKey(opts, *nkey); !applied) return applied;
    }
    if (auto applied = applyUser(opts, env); !applied) return applied;
  }
  return applyTLS(opts, env);
}

}  // namespace kelvo
