// SecretKey: 32 bytes of key material (an index key or a key derived from it)
// that exist in one place. Copying is deleted, so every copy of a key is one
// someone wrote on purpose; moving cleanses the source, and destruction
// cleanses the bytes with OPENSSL_cleanse, which the compiler may not optimise
// away. Reads of a const key are safe from any thread.
#ifndef ZORVEX_CRYPTO_SECRET_KEY_H_
#define ZORVEX_CRYPTO_SECRET_KEY_H_

#include <openssl/crypto.h>

#include "crypto/aes_gcm.h"

namespace zorvex::internal {

class SecretKey {
 public:
  SecretKey() = default;  // all zero
  explicit SecretKey(const Key32& bytes) : bytes_(bytes) {}
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { other.Cleanse(); }
  SecretKey& operator=(SecretKey&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.Cleanse();
    }
    return *this;
  }
  ~SecretKey() { Cleanse(); }

  // Takes the bytes of `source` (a derived key fresh from its hash) and
  // cleanses `source`, so that the key stays in this one place.
  void Take(Key32& source) {
    bytes_ = source;
    OPENSSL_cleanse(source.data(), source.size());
  }
  void Take(Key32&& source) { Take(source); }
  void Cleanse() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  const Key32& get() const { return bytes_; }
  // The key where the crypto functions take one.
  operator const Key32&() const { return bytes_; }  // NOLINT(google-explicit-constructor)
  // For filling in place (from a caller's buffer) without a temporary copy.
  Key32& mutable_bytes() { return bytes_; }

 private:
  Key32 bytes_{};
};

}  // namespace zorvex::internal

#endif  // ZORVEX_CRYPTO_SECRET_KEY_H_
