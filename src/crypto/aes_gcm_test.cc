/*
 * Tests for the single-record calls: round trips at sizes around the 16-byte block, fresh IVs,
 * rejection of short or altered records and of wrong keys, and a null context. Each failure is
 * checked for its message in the error string, the log and the exception.
 */
#include "crypto/aes_gcm.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "crypto/testing/crypto_test_support.h"

namespace zorvex::internal {
namespace {

using zorvex::testing::ExpectLoggedFailure;
using zorvex::testing::LibraryOpen;
using zorvex::testing::RandomBytes;
using zorvex::testing::RandomKey;

// Runs `call`, which must fail with `message` in all three ways at once: the
// error string, one ERROR line, and a std::runtime_error.
template <typename Call>
void ExpectReportedFailure(const std::string& message, Call call) {
  // It starts empty, so the final check proves the failing call wrote the message there before
  // throwing.
  std::string error;
  ExpectLoggedFailure(message, [&] { call(error); });
  EXPECT_EQ(error, message);
}

TEST(AesGcm, RoundTripsThroughTheRecordLayout) {
  std::mt19937_64 rng(1);
  const Key32 key = RandomKey(rng);
  CipherContext ctx = NewCipherContext();
  ASSERT_TRUE(ctx);
  for (size_t size : {0, 1, 15, 16, 17, 540, 5000}) {
    const std::vector<uint8_t> plain = RandomBytes(rng, size);
    std::string error;
    // The same context serves item after item.
    const std::vector<uint8_t> record = AesGcmEncrypt(plain, key, ctx.get(), error);
    ASSERT_EQ(record.size(), size + 28);
    // Opening with the library directly confirms the IV || ciphertext || tag layout, not merely
    // that the two functions agree with each other.
    EXPECT_EQ(LibraryOpen(record, key), plain) << "size " << size;
    EXPECT_EQ(AesGcmDecrypt(record, key, error), plain) << "size " << size;
    EXPECT_EQ(AesGcmDecrypt(record.data(), record.size(), key, error), plain);
    // The functions write the error string only on failure, so it stays empty across all sizes.
    EXPECT_TRUE(error.empty());
  }
}

TEST(AesGcm, EveryEncryptionTakesAFreshIv) {
  std::mt19937_64 rng(2);
  const Key32 key = RandomKey(rng);
  const std::vector<uint8_t> plain = RandomBytes(rng, 40);
  CipherContext ctx = NewCipherContext();
  std::string error;
  const std::vector<uint8_t> first = AesGcmEncrypt(plain, key, ctx.get(), error);
  const std::vector<uint8_t> second = AesGcmEncrypt(plain, key, ctx.get(), error);
  auto part = [](const std::vector<uint8_t>& r, size_t from, size_t to) {
    return std::vector<uint8_t>(r.begin() + from, r.begin() + to);
  };
  // A 40-byte plaintext gives a 68-byte record: IV at bytes 0-12, ciphertext at 12-52, tag at
  // 52-68. A new IV changes the key stream, and so it changes all three parts.
  EXPECT_NE(part(first, 0, 12), part(second, 0, 12));
  EXPECT_NE(part(first, 12, 52), part(second, 12, 52));
  EXPECT_NE(part(first, 52, 68), part(second, 52, 68));
}

TEST(AesGcm, RefusesShortRecordsAndAnyFlippedBit) {
  std::mt19937_64 rng(3);
  const Key32 key = RandomKey(rng);
  CipherContext ctx = NewCipherContext();
  std::string error;
  const std::vector<uint8_t> record = AesGcmEncrypt(RandomBytes(rng, 5), key, ctx.get(), error);

  // All three sizes are under 28, so the length check throws before any context is created.
  for (size_t size : {0, 1, 27}) {
    const std::vector<uint8_t> short_record(record.begin(), record.begin() + size);
    ExpectReportedFailure("Failed to decrypt",
                          [&](std::string& e) { AesGcmDecrypt(short_record, key, e); });
  }
  // IV, ciphertext and tag are all covered by the tag check.
  for (size_t bit = 0; bit < record.size() * 8; ++bit) {
    // The 5-byte plaintext makes a 33-byte record, so there are 264 single-bit flips. Even a flip
    // in the IV only shows up at the final tag check.
    std::vector<uint8_t> tampered = record;
    tampered[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    SCOPED_TRACE("bit " + std::to_string(bit));
    ExpectReportedFailure("Decryption final step failed",
                          [&](std::string& e) { AesGcmDecrypt(tampered, key, e); });
  }
  Key32 other_key = key;
  other_key[31] ^= 1;
  ExpectReportedFailure("Decryption final step failed",
                        [&](std::string& e) { AesGcmDecrypt(record, other_key, e); });
}

// SealRecord rejects the null context before it draws an IV, and that status maps to the
// initialisation message.
TEST(AesGcm, NullContextFailsInitialisation) {
  std::mt19937_64 rng(4);
  const Key32 key = RandomKey(rng);
  ExpectReportedFailure("Encryption initialization failed", [&](std::string& e) {
    AesGcmEncrypt(RandomBytes(rng, 8), key, nullptr, e);
  });
}

}  // namespace
}  // namespace zorvex::internal
