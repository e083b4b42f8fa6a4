// Keccak-f[1600] and an incremental SHA3-256 sponge whose whole state is a
// 200-byte value on the caller's stack: no allocation, no library call and no
// shared state, so every thread of a parallel loop may hash at once. Lanes are
// the little-endian 64-bit words of the state, lane x + 5y.
#ifndef ZORVEX_CRYPTO_KECCAK_H_
#define ZORVEX_CRYPTO_KECCAK_H_

#include <cstddef>
#include <cstdint>

namespace zorvex::internal {

// The 24-round permutation, in place.
void KeccakF1600(uint64_t lanes[25]);

// SHA3-256: rate 136 bytes, domain byte 0x06, final bit 0x80. Absorb any
// number of pieces, then call one Finish*; the sponge is spent afterwards.
class Sha3Sponge {
 public:
  static constexpr size_t kRate = 136;

  void Absorb(const uint8_t* data, size_t size);
  // Writes the 32 digest bytes to digest[0, 32).
  void Finish(uint8_t* digest);
  // Digest bytes 0..7 read big-endian.
  uint64_t FinishWord();

 private:
  void Pad();

  uint64_t lanes_[25] = {};
  size_t position_ = 0;  // bytes absorbed into the current block
};

}  // namespace zorvex::internal

#endif  // ZORVEX_CRYPTO_KECCAK_H_
