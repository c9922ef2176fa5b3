#include "lib/nats/random_generator.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <mutex>

namespace kelvo {

void StartRandomGenerator() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The draw sets the generator up, and reads the OpenSSL configuration first.
    unsigned char draw = 0;
    if (RAND_set_DRBG_type(nullptr, "HASH-DRBG", nullptr, nullptr, "SHA256") == 1 &&
        RAND_bytes(&draw, 1) == 1) {
      return;
    }
    RAND_set_DRBG_type(nullptr, nullptr, nullptr, nullptr, nullptr);
    ERR_clear_error();
  });
}

}  // namespace kelvo
