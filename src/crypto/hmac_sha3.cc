#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "crypto/crypto_failure.h"
#include "crypto/hashing.h"

namespace zorvex::internal {

Digest32 HmacSha3(const Key32& key, const uint8_t* message, size_t size) {
  // An empty message may come with a null pointer, which the library refuses.
  static const uint8_t kNothing = 0;
  Digest32 digest;
  unsigned int length = 0;
  if (HMAC(EVP_sha3_256(), key.data(), static_cast<int>(key.size()),
           size == 0 ? &kNothing : message, size, digest.data(), &length) == nullptr ||
      length != digest.size()) {
    ThrowCryptoFailure("Failed to compute HMAC hash");
  }
  return digest;
}

Digest32 HmacSha3(const Key32& key, const std::string& message) {
  return HmacSha3(key, reinterpret_cast<const uint8_t*>(message.data()), message.size());
}

}  // namespace zorvex::internal
