// NKeys as the NATS server and the NATS C client read them: the seed and public key texts, and
// signatures that libnats's own signing reproduces.
#include "lib/nats/nkey.h"

#include <gtest/gtest.h>
#include <nats/nats.h>
#include "tests/support/assertions.h"

#include <cstdlib>
#include <string>

namespace kelvo::nkey {
namespace {

// libnats signs with a seed by its own code: the same bytes prove that we read the seed alike.
std::string natsSignature(const std::string& seed, const std::string& text) {
  nats_Open(-1);
  unsigned char* sig = nullptr;
  int size = 0;
  if (nats_Sign(seed.c_str(), text.c_str(), &sig, &size) != NATS_OK) return "refused";
  std::string out(reinterpret_cast<char*>(sig), std::size_t(size));
  std::free(sig);
  return out;
}

TEST(NKey, ThePublishedExampleSeedGivesItsPublicKey) {
  const std::string seed = "SUACSSL3UAHUDXKFSNVUZRF5UHPMWZ6BFDTJ7M6USDXIEDNPPQYYYCU3VY";
  auto key = KeyPair::FromSeed(seed);
  ASSERT_OK(key);
  EXPECT_EQ(key->type(), Type::User);
  EXPECT_EQ(key->PublicKey(), "UDXU4RCSJNZOIQHZNWXHXORDPRTGNJAHAHFRGZNEEJCPQTT2M7NLCNF4");
  EXPECT_EQ(key->Seed(), seed);
  EXPECT_EQ(*key->Sign("nonce"), natsSignature(seed, "nonce"));
}

TEST(NKey, FreshKeysOfEachTypeReadBackAndUserKeysSignAsLibnatsDoes) {
  struct Case {
    Type type;
    char publicPrefix;
    std::string seedPrefix;
  } cases[] = {
      {Type::User, 'U', "SU"},
      {Type::Account, 'A', "SA"},
      {Type::Operator, 'O', "SO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seedPrefix);
    auto key = KeyPair::Create(c.type);
    ASSERT_OK(key);
    const std::string seed = key->Seed(), pub = key->PublicKey();
    EXPECT_EQ(seed.size(), 58u);
    EXPECT_TRUE(seed.starts_with(c.seedPrefix)) << seed;
    EXPECT_EQ(pub.size(), 56u);
    EXPECT_EQ(pub[0], c.publicPrefix) << pub;
    auto back = KeyPair::FromSeed(seed);
    ASSERT_OK(back);
    EXPECT_EQ(back->type(), c.type);
    EXPECT_EQ(back->PublicKey(), pub);
  }
  // libnats signs with user seeds only.
  auto user = KeyPair::Create(Type::User);
  EXPECT_EQ(*user->Sign("a nonce from the server"),
            natsSignature(user->Seed(), "a nonce from the server"));
  EXPECT_NE(user->Seed(), KeyPair::Create(Type::User)->Seed());
}

TEST(NKey, TextsThatAreNoSeedAreRefusedWithoutRepeatingThem) {
  const std::string seed = KeyPair::Create(Type::User)->Seed();
  std::string flipped = seed;
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  const std::string cases[] = {
      "",
      flipped,                                   // the checksum no longer matches
      seed.substr(0, 57),                        // cut short
      seed + "A",                                // too long
      seed.substr(0, 57) + "1",                  // not base32
      KeyPair::Create(Type::User)->PublicKey(),  // a public key is no seed
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto key = KeyPair::FromSeed(text);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().String(), "not an NKey seed");
  }
}

}  // namespace
}  // namespace kelvo::nkey
