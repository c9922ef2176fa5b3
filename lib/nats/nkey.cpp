/*
 * Creates, reads, writes and signs with NATS NKeys, using OpenSSL for Ed25519. A 32-byte seed,
 * drawn at random or decoded from text, becomes an OpenSSL key, from which the constructor derives
 * the public key. Going out, both texts pass through encode, which appends the CRC and applies
 * base32; coming in, FromSeed undoes those steps and checks each before it builds a key.
 */
#include "lib/nats/nkey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace kelvo::nkey {
namespace {

// The top five bits are 18, the index of 'S' in the alphabet; the low three stay free for the top
// bits of the type.
constexpr std::uint8_t kSeedPrefix = 18 << 3;  // 'S' as the first base32 letter
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// CRC-16/XMODEM, written after the payload in little-endian order.
std::uint16_t crc16(const std::vector<std::uint8_t>& bytes) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : bytes) {
    crc ^= std::uint16_t(b << 8);
    // The shift is done in int and cut back to 16 bits on assignment. The single byte 0x01 starts
    // as 0x0100, reaches 0x8000 after seven shifts, and the eighth gives 0x1021.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
  }
  return crc;
}

// Base32 of RFC 4648 without padding.
std::string base32(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Pads the leftover bits with zeros on the right. A 36-byte seed payload is 288 bits: 57
  // characters and 3 bits over, hence a 58th. A 35-byte public key payload fills 56 exactly.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::optional<std::vector<std::uint8_t>> unbase32(std::string_view text) {
  std::vector<std::uint8_t> out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    auto value = kAlphabet.find(c);
    // Lower case, '=' padding and white space are refused too, so a caller must trim a trailing
    // newline first.
    if (value == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | unsigned(value);
    bits += 5;
    // One test is enough: at most 7 bits were waiting, so 5 more make 12 and complete one byte at
    // most.
    if (bits >= 8) {
      out.push_back(std::uint8_t(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  // What is left must be the zero padding of the last character, never a character more.
  if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string encode(std::vector<std::uint8_t> payload) {
  const std::uint16_t crc = crc16(payload);
  payload.push_back(std::uint8_t(crc & 0xff));
  payload.push_back(std::uint8_t(crc >> 8));
  std::string text = base32(payload);
  OPENSSL_cleanse(payload.data(), payload.size());
  return text;
}

// FromSeed casts the prefix to Type only after this check, so a Type holds one of its named
// values.
bool knownType(unsigned prefix) {
  return prefix == unsigned(Type::Account) || prefix == unsigned(Type::Operator) ||
         prefix == unsigned(Type::User);
}

}  // namespace

struct KeyPair::Key {
  EVP_PKEY* pkey;
  ~Key() { EVP_PKEY_free(pkey); }
};

KeyPair::KeyPair(Type type, const Bytes32& seed, std::unique_ptr<Key> key)
    : type_(type), seed_(seed), public_{}, key_(std::move(key)) {
  // In: the room in public_; out: the length written. The key is read through key_, since the
  // parameter was moved from.
  std::size_t size = public_.size();
  EVP_PKEY_get_raw_public_key(key_->pkey, public_.data(), &size);
}

// An array is copied even by a move, so the source's seed is wiped explicitly. The source is left
// without a key and must not be asked to sign.
KeyPair::KeyPair(KeyPair&& other) noexcept
    : type_(other.type_), seed_(other.seed_), public_(other.public_), key_(std::move(other.key_)) {
  OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
}

KeyPair& KeyPair::operator=(KeyPair&& other) noexcept {
  // Without this test, assigning a pair to itself would wipe its own seed.
  if (this != &other) {
    type_ = other.type_;
    seed_ = other.seed_;
    public_ = other.public_;
    key_ = std::move(other.key_);
    OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
  }
  return *this;
}

KeyPair::~KeyPair() {
  // OPENSSL_cleanse is used because the compiler may drop a plain memset on memory about to go
  // away.
  OPENSSL_cleanse(seed_.data(), seed_.size());
}

std::expected<KeyPair, Failure> KeyPair::Create(Type type) {
  Bytes32 seed;
  if (RAND_bytes(seed.data(), int(seed.size())) != 1) {
    return std::unexpected(Failure::Plain("no random bytes for a key"));
  }
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (pkey == nullptr) return std::unexpected(Failure::Plain("Ed25519 is not available"));
  KeyPair pair(type, seed, std::make_unique<Key>(pkey));
  OPENSSL_cleanse(seed.data(), seed.size());
  return pair;
}

std::expected<KeyPair, Failure> KeyPair::FromSeed(std::string_view text) {
  auto raw = unbase32(text);
  // Two prefix bytes, the 32-byte seed and the CRC.
  if (!raw || raw->size() != 36) return std::unexpected(Failure::Plain("not an NKey seed"));
  auto cleanse = [&] { OPENSSL_cleanse(raw->data(), raw->size()); };
  // Stored low byte first, as encode writes it, and read before the resize cuts it off, since the
  // checksum covers only the first 34 bytes.
  const std::uint16_t crc = std::uint16_t((*raw)[34] | ((*raw)[35] << 8));
  raw->resize(34);
  // Joins the type's three high bits and five low bits, which Seed splits over two bytes: 0x95
  // 0x00 gives 5 << 5 = 160, a User.
  const unsigned prefix = (((*raw)[0] & 7u) << 5) | (((*raw)[1] & 0xf8u) >> 3);
  if (crc16(*raw) != crc || ((*raw)[0] & 0xf8) != kSeedPrefix || !knownType(prefix)) {
    cleanse();
    return std::unexpected(Failure::Plain("not an NKey seed"));
  }
  Bytes32 seed;
  std::copy(raw->begin() + 2, raw->end(), seed.begin());
  cleanse();
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (pkey == nullptr) return std::unexpected(Failure::Plain("Ed25519 is not available"));
  KeyPair pair(Type(prefix), seed, std::make_unique<Key>(pkey));
  OPENSSL_cleanse(seed.data(), seed.size());
  return pair;
}

std::string KeyPair::PublicKey() const {
  std::vector<std::uint8_t> payload = {std::uint8_t(type_)};
  payload.insert(payload.end(), public_.begin(), public_.end());
  return encode(std::move(payload));
}

std::string KeyPair::Seed() const {
  const auto prefix = std::uint8_t(type_);
  // For a User (160) the bytes are 0x90 | 5 = 0x95 and 0, whose first ten bits read 18 and 20:
  // "SU".
  std::vector<std::uint8_t> payload = {std::uint8_t(kSeedPrefix | (prefix >> 5)),
                                       std::uint8_t((prefix & 31) << 3)};
  payload.insert(payload.end(), seed_.begin(), seed_.end());
  return encode(std::move(payload));
}

std::expected<std::string, Failure> KeyPair::Sign(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  // No digest is named because Ed25519 does its own hashing and takes the data in one call. The
  // result is raw bytes that may include zeros, so use its length, not a terminator.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return std::unexpected(Failure::Plain("Ed25519 signing failed"));
  }
  signature.resize(size);
  return signature;
}

}  // namespace kelvo::nkey
