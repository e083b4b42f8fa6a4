// Test support for the crypto tests: independent oracles built straight on the
// library's EVP calls (never on our own code), seeded random bytes, and a
// capture of the ERROR lines the primitives log.
#ifndef ZORVEX_CRYPTO_TESTING_CRYPTO_TEST_SUPPORT_H_
#define ZORVEX_CRYPTO_TESTING_CRYPTO_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/logger.h"
#include "crypto/aes_gcm.h"

namespace zorvex::testing {

inline std::vector<uint8_t> RandomBytes(std::mt19937_64& rng, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

inline internal::Key32 RandomKey(std::mt19937_64& rng) {
  internal::Key32 key;
  for (auto& b : key) b = static_cast<uint8_t>(rng());
  return key;
}

// SHA3-256 through the library's one-shot digest.
inline std::array<uint8_t, 32> LibrarySha3(const uint8_t* data, size_t size) {
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data, size, digest.data(), &length, EVP_sha3_256(), nullptr), 1);
  EXPECT_EQ(length, 32u);
  return digest;
}

inline uint64_t BigEndianWord(const uint8_t* bytes) {
  uint64_t word = 0;
  for (int i = 0; i < 8; ++i) word = (word << 8) | bytes[i];
  return word;
}

// Opens IV 12 || ciphertext || tag 16 with plain EVP calls; nullopt when the
// tag does not verify.
inline std::optional<std::vector<uint8_t>> LibraryOpen(const std::vector<uint8_t>& record,
                                                       const internal::Key32& key) {
  if (record.size() < 28) return std::nullopt;
  const size_t n = record.size() - 28;
  std::vector<uint8_t> plain(n + 1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int out = 0;
  std::vector<uint8_t> tag(record.end() - 16, record.end());
  const bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), record.data()) == 1 &&
      EVP_DecryptUpdate(ctx, plain.data(), &out, record.data() + 12, static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx, plain.data() + out, &out) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  plain.resize(n);
  return plain;
}

// Routes the current logger to a fresh file for the life of the object.
class ErrorLogCapture {
 public:
  // Tests run as parallel processes: each needs its own file.
  ErrorLogCapture()
      : path_(::testing::TempDir() + "zorvex_crypto_test_" + std::to_string(getpid()) + ".log") {
    std::remove(path_.c_str());
    logger_.Configure("error", true, path_);
    zorvex::Logger::SetCurrentLogger(&logger_);
  }
  ~ErrorLogCapture() {
    zorvex::Logger::SetCurrentLogger(nullptr);
    std::remove(path_.c_str());
  }
  ErrorLogCapture(const ErrorLogCapture&) = delete;
  ErrorLogCapture& operator=(const ErrorLogCapture&) = delete;

  // The messages logged so far, without their time stamps.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      const size_t mark = line.find("][");
      lines.push_back(mark == std::string::npos ? line : line.substr(mark + 1));
    }
    return lines;
  }

 private:
  std::string path_;
  zorvex::Logger logger_;
};

// Runs `call`, which must throw std::runtime_error carrying `message` and log
// exactly that message, once, at ERROR.
template <typename Call>
void ExpectLoggedFailure(const std::string& message, Call call) {
  ErrorLogCapture log;
  try {
    call();
    ADD_FAILURE() << "no exception, expected " << message;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[ERROR] " + message});
}

}  // namespace zorvex::testing

#endif  // ZORVEX_CRYPTO_TESTING_CRYPTO_TEST_SUPPORT_H_
