// Crypto throughput against the library reference in the same run:
// (a) our SHA3-256 word of 32-byte inputs against the library's one-shot
//     digest, (b) the batch decryption of 100,000 records of 540 bytes against
//     a plain loop that reuses one context, on one thread, then on two.
#include <omp.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench_timing.h"
#include "crypto/aes_gcm.h"
#include "crypto/hashing.h"

namespace {

using zorvex::internal::AesGcmDecryptBatch;
using zorvex::internal::AesGcmEncryptBatch;
using zorvex::internal::ByteMatrix;
using zorvex::internal::Key32;
using zorvex::internal::Sha3Word;
using zorvex_bench::BestSeconds;

// Packs the first 8 bytes of the library's SHA3-256 digest into one word, most significant first,
// so digest[0] becomes the top byte; BenchSha3 compares this word with Sha3Word, so both must use
// the same byte order. The digest length written into `length` is not used.
uint64_t LibrarySha3Word(const uint8_t* input, size_t size) {
  uint8_t digest[32];
  unsigned int length = 0;
  EVP_Digest(input, size, digest, &length, EVP_sha3_256(), nullptr);
  uint64_t word = 0;
  for (int i = 0; i < 8; ++i) word = (word << 8) | digest[i];
  return word;
}

// Checks all 4,096 random 32-byte inputs first and returns without timing at the first mismatch.
// Each timed side then hashes 400,000 inputs, cycling over the same 4,096 through i % kInputs, so
// both hash identical bytes.
void BenchSha3(std::mt19937_64& rng) {
  constexpr size_t kInputs = 4096;
  constexpr size_t kHashes = 400000;
  std::vector<uint8_t> inputs(kInputs * 32);
  for (auto& b : inputs) b = static_cast<uint8_t>(rng());

  for (size_t i = 0; i < kInputs; ++i) {
    if (Sha3Word(&inputs[i * 32], 32) != LibrarySha3Word(&inputs[i * 32], 32)) {
      std::printf("sha3: MISMATCH against the library at input %zu\n", i);
      return;
    }
  }
  // Every hash is XOR-ed into sink and its low 4 bits are printed, so the hashing loops produce a
  // used result and cannot be dropped as dead work.
  uint64_t sink = 0;
  const double ours = BestSeconds(3, [&] {
    for (size_t i = 0; i < kHashes; ++i) sink ^= Sha3Word(&inputs[(i % kInputs) * 32], 32);
  });
  const double library = BestSeconds(3, [&] {
    for (size_t i = 0; i < kHashes; ++i) sink ^= LibrarySha3Word(&inputs[(i % kInputs) * 32], 32);
  });
  // Throughput is hashes / seconds / 1e6; for example, 400,000 hashes in 0.1 s prints 4.00 M
  // hashes/s.
  std::printf("sha3-256 of 32 bytes: ours %.2f M hashes/s, library one-shot %.2f M hashes/s\n",
              kHashes / ours / 1e6, kHashes / library / 1e6);
  // library / ours is a ratio of times, which equals the throughput ratio ours / library: ours 0.1
  // s against the library's 0.2 s prints 2.00x.
  std::printf("  ratio ours/library throughput = %.2fx (target >= 1.5x)   [sink %llx]\n",
              library / ours, static_cast<unsigned long long>(sink & 0xf));
}

// The reference: one context keyed once, each row re-initialised with its IV.
ByteMatrix PlainLoopDecrypt(const ByteMatrix& records, const Key32& key) {
  // Each record is a 12-byte IV, then the ciphertext, then a 16-byte tag, so 28 bytes are
  // overhead; 540-byte records yield 512-byte plaintext rows.
  const uint64_t plain_length = records.row_length - 28;
  ByteMatrix plain(records.rows, plain_length);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The cipher and key are set once with no IV; inside the loop only the IV (the record's first 12
  // bytes) is set per row.
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  uint64_t failures = 0;
  for (uint64_t i = 0; i < records.rows; ++i) {
    const uint8_t* record = records.Row(i);
    int out = 0;
    uint8_t tag[16];
    // The tag is copied into a writable local buffer because the control call takes a non-const
    // pointer, while `record` is const.
    std::memcpy(tag, record + 12 + plain_length, 16);
    // The && chain stops at the first failing step. Final returns > 0 only when the tag verifies,
    // so a row that fails counts as exactly one failure.
    const bool ok =
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, record) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
        EVP_DecryptUpdate(ctx, plain.Row(i), &out, record + 12, static_cast<int>(plain_length)) ==
            1 &&
        EVP_DecryptFinal_ex(ctx, plain.Row(i) + out, &out) > 0;
    failures += ok ? 0 : 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  if (failures != 0) {
    std::printf("plain loop: %llu rows failed\n", static_cast<unsigned long long>(failures));
  }
  return plain;
}

// Encrypts 100,000 random 512-byte plaintext rows with AesGcmEncryptBatch into 540-byte records
// under one random key. Both decryptors must reproduce the plaintext before anything is timed.
void BenchDecryptBatch(std::mt19937_64& rng) {
  constexpr uint64_t kRows = 100000;
  constexpr uint64_t kRecordLength = 540;
  Key32 key;
  for (auto& b : key) b = static_cast<uint8_t>(rng());
  ByteMatrix plain(kRows, kRecordLength - 28);
  for (auto& b : plain.data) b = static_cast<uint8_t>(rng());
  const ByteMatrix records = AesGcmEncryptBatch(plain, key);

  // The check and the reference run with one thread, so one_thread is compared with the
  // single-threaded plain loop on equal terms.
  omp_set_num_threads(1);
  if (AesGcmDecryptBatch(records, key).data != plain.data ||
      PlainLoopDecrypt(records, key).data != plain.data) {
    std::printf("decrypt batch: MISMATCH\n");
    return;
  }
  const double reference = BestSeconds(3, [&] { PlainLoopDecrypt(records, key); });
  const double one_thread = BestSeconds(3, [&] { AesGcmDecryptBatch(records, key); });
  // A second thread is allowed only for the last measurement. The speed-up is one_thread /
  // two_threads; for example, 40 ms / 22 ms prints 1.82x.
  omp_set_num_threads(2);
  const double two_threads = BestSeconds(3, [&] { AesGcmDecryptBatch(records, key); });

  std::printf(
      "decrypt batch, 100000 records of 540 bytes: plain loop %.1f ms, ours 1 thread %.1f ms, "
      "ours 2 threads %.1f ms\n",
              reference * 1e3, one_thread * 1e3, two_threads * 1e3);
  std::printf("  ratio ours/plain loop time, 1 thread = %.2fx (target <= 1.2x)\n",
              one_thread / reference);
  std::printf("  speed-up 2 threads over 1 thread = %.2fx\n", one_thread / two_threads);
}

}  // namespace

int main() {
  // The fixed seed 42 makes inputs and key the same on every run. BenchSha3 draws from rng first,
  // so the decryption key depends on this call order.
  std::mt19937_64 rng(42);
  BenchSha3(rng);
  BenchDecryptBatch(rng);
  return 0;
}
