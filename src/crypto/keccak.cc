/*
 * Keccak-f[1600] and the SHA3-256 sponge built on it. Absorb XORs input into the 25 lanes as
 * little-endian bytes and runs the permutation whenever position_ reaches kRate. Pad adds the SHA3
 * suffix and the final bit, then permutes once more. Finish copies the first 32 state bytes out,
 * and FinishWord returns the first 8 as a big-endian word. A sponge takes any number of Absorb
 * calls, then one Finish or FinishWord.
 */
#include "crypto/keccak.h"

#include <cstring>

#include "base/little_endian.h"

namespace zorvex::internal {
namespace {

// The iota constants: one is XORed into lane 0 in each of the 24 rounds.
constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// The rotation count must be 1 to 63, because a shift by 64 is undefined; every call here passes a
// value from 1 to 62.
inline uint64_t Rotl(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

}  // namespace

// One round per iteration with every lane in a named local, so the compiler
// keeps the state in registers instead of indexing an array.
void KeccakF1600(uint64_t lanes[25]) {
  // Lane (x, y) is lanes[x + 5y], so a06 is x = 1, y = 1.
  uint64_t a00 = lanes[0], a01 = lanes[1], a02 = lanes[2], a03 = lanes[3], a04 = lanes[4];
  uint64_t a05 = lanes[5], a06 = lanes[6], a07 = lanes[7], a08 = lanes[8], a09 = lanes[9];
  uint64_t a10 = lanes[10], a11 = lanes[11], a12 = lanes[12], a13 = lanes[13], a14 = lanes[14];
  uint64_t a15 = lanes[15], a16 = lanes[16], a17 = lanes[17], a18 = lanes[18], a19 = lanes[19];
  uint64_t a20 = lanes[20], a21 = lanes[21], a22 = lanes[22], a23 = lanes[23], a24 = lanes[24];

  for (int round = 0; round < 24; ++round) {
    // theta
    const uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
    const uint64_t c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
    const uint64_t c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
    const uint64_t c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
    const uint64_t c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    // c0 to c4 are the column parities. Each d[x] = c[x-1] ^ rotl(c[x+1], 1), with indices taken
    // mod 5, so d0 takes c4 and c1.
    const uint64_t d0 = c4 ^ Rotl(c1, 1);
    const uint64_t d1 = c0 ^ Rotl(c2, 1);
    const uint64_t d2 = c1 ^ Rotl(c3, 1);
    const uint64_t d3 = c2 ^ Rotl(c4, 1);
    const uint64_t d4 = c3 ^ Rotl(c0, 1);

    // rho and pi: lane (x, y) moves to (y, 2x + 3y) rotated by its offset.
    const uint64_t b00 = a00 ^ d0;
    // For example, a06 at (1, 1) moves to (1, (2 + 3) mod 5 = 0), which is index 1, so it becomes
    // b01 with offset 44.
    const uint64_t b01 = Rotl(a06 ^ d1, 44);
    const uint64_t b02 = Rotl(a12 ^ d2, 43);
    const uint64_t b03 = Rotl(a18 ^ d3, 21);
    const uint64_t b04 = Rotl(a24 ^ d4, 14);
    const uint64_t b05 = Rotl(a03 ^ d3, 28);
    const uint64_t b06 = Rotl(a09 ^ d4, 20);
    const uint64_t b07 = Rotl(a10 ^ d0, 3);
    const uint64_t b08 = Rotl(a16 ^ d1, 45);
    const uint64_t b09 = Rotl(a22 ^ d2, 61);
    const uint64_t b10 = Rotl(a01 ^ d1, 1);
    const uint64_t b11 = Rotl(a07 ^ d2, 6);
    const uint64_t b12 = Rotl(a13 ^ d3, 25);
    const uint64_t b13 = Rotl(a19 ^ d4, 8);
    const uint64_t b14 = Rotl(a20 ^ d0, 18);
    const uint64_t b15 = Rotl(a04 ^ d4, 27);
    const uint64_t b16 = Rotl(a05 ^ d0, 36);
    const uint64_t b17 = Rotl(a11 ^ d1, 10);
    const uint64_t b18 = Rotl(a17 ^ d2, 15);
    const uint64_t b19 = Rotl(a23 ^ d3, 56);
    const uint64_t b20 = Rotl(a02 ^ d2, 62);
    const uint64_t b21 = Rotl(a08 ^ d3, 55);
    const uint64_t b22 = Rotl(a14 ^ d4, 39);
    const uint64_t b23 = Rotl(a15 ^ d0, 41);
    const uint64_t b24 = Rotl(a21 ^ d1, 2);

    // chi, then iota on lane 0
    a00 = b00 ^ (~b01 & b02) ^ kRoundConstants[round];
    // Chi works on each row of five: lane x is XORed with (NOT lane x+1) AND lane x+2, wrapping
    // around, so a03 uses b04 and b00. These lines read only b values, so their order does not
    // matter.
    a01 = b01 ^ (~b02 & b03);
    a02 = b02 ^ (~b03 & b04);
    a03 = b03 ^ (~b04 & b00);
    a04 = b04 ^ (~b00 & b01);
    a05 = b05 ^ (~b06 & b07);
    a06 = b06 ^ (~b07 & b08);
    a07 = b07 ^ (~b08 & b09);
    a08 = b08 ^ (~b09 & b05);
    a09 = b09 ^ (~b05 & b06);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);
  }

  lanes[0] = a00, lanes[1] = a01, lanes[2] = a02, lanes[3] = a03, lanes[4] = a04;
  lanes[5] = a05, lanes[6] = a06, lanes[7] = a07, lanes[8] = a08, lanes[9] = a09;
  lanes[10] = a10, lanes[11] = a11, lanes[12] = a12, lanes[13] = a13, lanes[14] = a14;
  lanes[15] = a15, lanes[16] = a16, lanes[17] = a17, lanes[18] = a18, lanes[19] = a19;
  lanes[20] = a20, lanes[21] = a21, lanes[22] = a22, lanes[23] = a23, lanes[24] = a24;
}

void Sha3Sponge::Absorb(const uint8_t* data, size_t size) {
  // Bytes up to the next lane boundary, then whole lanes, then the tail.
  while (size > 0 && position_ % 8 != 0) {
    // The byte at position p becomes byte p % 8 of lane p / 8. For example, starting from position
    // 5, three bytes shift by 40, 48 and 56 before reaching the lane boundary.
    lanes_[position_ / 8] ^= uint64_t{*data++} << (8 * (position_ % 8));
    ++position_;
    --size;
    if (position_ == kRate) {
      KeccakF1600(lanes_);
      position_ = 0;
    }
  }
  // This loop is reached only at a lane boundary or with no input left. One little-endian load
  // gives the same result as eight single-byte XORs.
  while (size >= 8) {
    lanes_[position_ / 8] ^= LoadLittleEndian<uint64_t>(data);
    data += 8;
    size -= 8;
    position_ += 8;
    if (position_ == kRate) {
      KeccakF1600(lanes_);
      position_ = 0;
    }
  }
  // Fewer than 8 bytes from a lane boundary: the block cannot fill up here.
  for (; size > 0; --size, ++position_) {
    // position_ is not reset here, so the next Absorb picks up mid-lane through the first loop.
    lanes_[position_ / 8] ^= uint64_t{*data++} << (8 * (position_ % 8));
  }
}

void Sha3Sponge::Pad() {
  // 0x06 holds the SHA3 domain bits plus the first padding bit, placed at the next free byte; 0x80
  // sets the last bit of the rate block. When position_ is kRate - 1, both land in the same byte
  // and give 0x86.
  lanes_[position_ / 8] ^= uint64_t{0x06} << (8 * (position_ % 8));
  lanes_[(kRate - 1) / 8] ^= uint64_t{0x80} << 56;
  KeccakF1600(lanes_);
}

void Sha3Sponge::Finish(uint8_t* digest) {
  Pad();
  // Digest byte i is byte i % 8 of lane i / 8, so the 32 bytes come from lanes 0 to 3. Pad changes
  // the state, so finishing a second time gives a different digest.
  for (int i = 0; i < 32; ++i) {
    digest[i] = static_cast<uint8_t>(lanes_[i / 8] >> (8 * (i % 8)));
  }
}

// The result equals DigestWord applied to the Finish output. It does not depend on host byte
// order, because the lanes are built by shifts.
uint64_t Sha3Sponge::FinishWord() {
  Pad();
  // Byte 0 of the digest is the low byte of lane 0 and becomes the high byte.
  return __builtin_bswap64(lanes_[0]);
}

}  // namespace zorvex::internal
