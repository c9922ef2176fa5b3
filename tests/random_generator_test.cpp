#include "lib/nats/random_generator.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace kelvo {
namespace {

// In the child of a death test, whose OpenSSL has not started yet: starts the generator, draws
// from it as libnats does, and exits 0 with the generator's name on standard error.
[[noreturn]] void startAndReport() {
  StartRandomGenerator();
  StartRandomGenerator();
  unsigned char bytes[8];
  const int drawn = RAND_bytes(bytes, sizeof bytes);
  EVP_RAND_CTX* primary = RAND_get0_primary(nullptr);
  const char* name =
      primary != nullptr ? EVP_RAND_get0_name(EVP_RAND_CTX_get0_rand(primary)) : "none";
  std::fprintf(stderr, "generator %s\n", name);
  std::exit(drawn == 1 ? 0 : 1);
}

TEST(RandomGenerator, IsHashBasedUnlessTheOpenSSLConfigurationNamesOne) {
  EXPECT_EXIT(startAndReport(), testing::ExitedWithCode(0), "generator HASH-DRBG");

  auto dir = test::TempDir::Make();
  ASSERT_OK(dir);
  const std::string conf = dir->File("openssl.cnf");
  test::WriteFile(conf,
                  "openssl_conf = openssl_init\n"
                  "[openssl_init]\n"
                  "random = random_sect\n"
                  "[random_sect]\n"
                  "random = CTR-DRBG\n"
                  "cipher = AES-128-CTR\n");
  EXPECT_EXIT(
      {
        setenv("OPENSSL_CONF", conf.c_str(), 1);
        startAndReport();
      },
      testing::ExitedWithCode(0), "generator CTR-DRBG");
}

}  // namespace
}  // namespace kelvo
