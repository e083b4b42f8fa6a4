// Keyed and unkeyed SHA3-256: HMAC-SHA3-256 through OpenSSL for key
// derivation, and an allocation-free SHA3-256 of our own (200-byte state on
// the stack, no shared state) for the per-item hashing inside parallel loops.
// A 64-bit word taken from a digest is its first 8 bytes read big-endian.
#ifndef ZORVEX_CRYPTO_HASHING_H_
#define ZORVEX_CRYPTO_HASHING_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/aes_gcm.h"

namespace zorvex::internal {

using Digest32 = std::array<uint8_t, 32>;

// HMAC-SHA3-256 of message[0, size) under a 32-byte key.
Digest32 HmacSha3(const Key32& key, const uint8_t* message, size_t size);
Digest32 HmacSha3(const Key32& key, const std::string& message);

// The 64-bit word of a digest: bytes 0..7 read big-endian.
inline uint64_t DigestWord(const Digest32& digest) {
  uint64_t word = 0;
  for (int i = 0; i < 8; ++i) word = (word << 8) | digest[i];
  return word;
}

// SHA3-256 of exactly 32 bytes.
Digest32 Sha3Digest(const uint8_t* input32);
// SHA3-256 of any input, as digest bytes 0..7 big-endian.
uint64_t Sha3Word(const uint8_t* input, size_t size);

// Storage key of one id: Sha3Word(domain_key || id bytes). Allocation-free.
uint64_t HashItemId(std::string_view id, const Key32& domain_key);
// HashItemId of each id, same order and count.
std::vector<uint64_t> HashItemIds(const std::vector<std::string>& ids, const Key32& domain_key);

}  // namespace zorvex::internal

#endif  // ZORVEX_CRYPTO_HASHING_H_
