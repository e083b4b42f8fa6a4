/*
 * Checks the stack sponge against published SHA3-256 vectors and against the library's EVP digest
 * as an independent oracle, both for the one-shot helpers and for a sponge fed in two pieces.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "crypto/testing/crypto_test_support.h"
#include "crypto/hashing.h"
#include "crypto/keccak.h"

namespace zorvex::internal {
namespace {

using zorvex::testing::BigEndianWord;
using zorvex::testing::LibrarySha3;
using zorvex::testing::RandomBytes;

TEST(Sha3, PublishedVectors) {
  struct Case {
    std::string input;
    uint64_t word;
  };
  // Each expected value is the digest's first eight bytes read big-endian, the form Sha3Word
  // returns.
  const Case cases[] = {{"abc", 0x3a985da74fe225b2ULL}, {"", 0xa7ffc6f8bf1ed766ULL}};
  for (const Case& c : cases) {
    EXPECT_EQ(Sha3Word(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()), c.word)
        << '"' << c.input << '"';
  }
}

// Every length from 0 to 300 crosses the 136-byte block boundary twice and
// every lane alignment; the sponge is also fed in two pieces split anywhere,
// as the id hashing does.
TEST(Sha3, MatchesLibraryOnRandomInputs) {
  // A fixed seed makes any failing size and split reproducible.
  std::mt19937_64 rng(20261212);
  for (size_t size = 0; size <= 300; ++size) {
    for (int trial = 0; trial < 10; ++trial) {
      const std::vector<uint8_t> input = RandomBytes(rng, size);
      const auto expected = LibrarySha3(input.data(), input.size());

      EXPECT_EQ(Sha3Word(input.data(), input.size()), BigEndianWord(expected.data()))
          << "size " << size;

      // The split runs from 0 to size inclusive, so an empty first or second piece is also tried.
      const size_t split = size == 0 ? 0 : rng() % (size + 1);
      Sha3Sponge sponge;
      sponge.Absorb(input.data(), split);
      sponge.Absorb(input.data() + split, size - split);
      uint8_t digest[32];
      sponge.Finish(digest);
      // The two-piece digest must equal the library's whole digest, not only its first word.
      EXPECT_EQ(std::memcmp(digest, expected.data(), 32), 0) << "size " << size << " split "
                                                             << split;
    }
  }
}

TEST(Sha3, DigestOf32BytesMatchesLibrary) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 500; ++trial) {
    const std::vector<uint8_t> input = RandomBytes(rng, 32);
    EXPECT_EQ(Sha3Digest(input.data()), LibrarySha3(input.data(), 32));
    // Ties the two helpers together: the word is the digest's leading eight bytes.
    EXPECT_EQ(Sha3Word(input.data(), 32), BigEndianWord(Sha3Digest(input.data()).data()));
  }
}

}  // namespace
}  // namespace zorvex::internal
