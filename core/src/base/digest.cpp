// SHA-256 through OpenSSL's one-shot EVP digest and BLAKE3 through its
// reference C API. Neither can fail on valid input; OpenSSL can only fail when
// its default provider is missing or memory runs out, which leaves the process
// unable to do anything the engine promises, so that case aborts with a
// message instead of returning a digest nobody could trust.
#include "base/digest.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "blake3.h"

namespace keldarium {

Digest sha256(ByteView bytes) {
  Digest out;
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != kDigestBytes) {
    std::fputs("keldarium: SHA-256 unavailable in libcrypto\n", stderr);
    std::abort();
  }
  return out;
}

Digest blake3_digest(ByteView bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  Digest out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

}  // namespace keldarium
