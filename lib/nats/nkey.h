// NATS NKeys: Ed25519 keys written as base32 text with a type prefix and a CRC-16, as the NATS
// server and its tools expect them ("U…" public keys, "SU…" seeds).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/failure.h"

namespace kelvo::nkey {

// The role a key plays; the value is its prefix byte.
enum class Type : std::uint8_t {
  Account = 0,
  Operator = 14 << 3,
  User = 20 << 3,
};

using Bytes32 = std::array<std::uint8_t, 32>;

// An Ed25519 key pair of one type, held in memory that is wiped when it goes.
class KeyPair {
 public:
  // A fresh random key.
  [[nodiscard]] static std::expected<KeyPair, Failure> Create(Type type);
  // From its encoded seed. The failure text never repeats the seed.
  [[nodiscard]] static std::expected<KeyPair, Failure> FromSeed(std::string_view seed);

  KeyPair(KeyPair&&) noexcept;
  KeyPair& operator=(KeyPair&&) noexcept;
  ~KeyPair();

  Type type() const { return type_; }
  std::string PublicKey() const;  // "U…", 56 characters
  std::string Seed() const;       // "SU…", 58 characters
  // The raw 64-byte Ed25519 signature of data.
  [[nodiscard]] std::expected<std::string, Failure> Sign(std::string_view data) const;

 private:
  struct Key;
  KeyPair(Type type, const Bytes32& seed, std::unique_ptr<Key> key);
  Type type_;
  Bytes32 seed_;
  Bytes32 public_;
  std::unique_ptr<Key> key_;
};

}  // namespace kelvo::nkey
