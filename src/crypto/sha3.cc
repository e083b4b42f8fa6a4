/*
 * One-shot SHA3-256 on a fresh stack sponge: the 32-byte digest of a 32-byte input, or the leading
 * big-endian digest word.
 */
#include "crypto/hashing.h"
#include "crypto/keccak.h"

namespace zorvex::internal {

Digest32 Sha3Digest(const uint8_t* input32) {
  Sha3Sponge sponge;
  sponge.Absorb(input32, 32);
  Digest32 digest;
  sponge.Finish(digest.data());
  return digest;
}

uint64_t Sha3Word(const uint8_t* input, size_t size) {
  Sha3Sponge sponge;
  sponge.Absorb(input, size);
  return sponge.FinishWord();
}

}  // namespace zorvex::internal
