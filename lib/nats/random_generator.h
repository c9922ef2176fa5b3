// OpenSSL's process-wide random generator. libnats draws from it as the library starts (the seed
// of its identifiers), so every run pays for setting it up, TLS or not.
#pragma once

namespace kelvo {

// Sets the generator up before libnats first draws from it: SP 800-90A's Hash_DRBG over SHA-256,
// whose strength is that of OpenSSL's built-in choice (CTR_DRBG over AES-256) and whose set-up
// is quicker, since it needs no cipher. A generator that the OpenSSL
// configuration names (its "random" section) still wins. Should the hash-based one not start,
// OpenSSL's built-in choice is left to start on the next draw. Only the first call does anything.
void StartRandomGenerator();

}  // namespace kelvo
