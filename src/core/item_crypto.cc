#include "core/item_crypto.h"

#include <omp.h>

#include <exception>
#include <iostream>
#include <stdexcept>

namespace zorvex_encrypted_index::internal {
namespace {

constexpr char kFailed[] = "Encryption failed for one or more items";

void ReportFailures(const std::vector<std::string>& errors, zorvex::Logger& logger) {
  for (size_t i = 0; i < errors.size(); ++i) {
    if (errors[i].empty()) continue;
    const std::string line = "Error for item " + std::to_string(i) + ": " + errors[i];
    logger.Error(line);
    std::cerr << line << '\n';
  }
  logger.Error(kFailed);
  throw std::runtime_error(kFailed);
}

}  // namespace

std::vector<Bytes> EncryptItems(const std::vector<Bytes>& values, const Key32& key,
                                zorvex::Logger& logger) {
  const int64_t n = static_cast<int64_t>(values.size());
  std::vector<Bytes> records(values.size());
  std::vector<std::string> errors(values.size());
  bool failed = false;
#pragma omp parallel reduction(|| : failed)
  {
    // One context per thread: every call re-initialises it with key and a fresh IV.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
#pragma omp for schedule(static)
    for (int64_t i = 0; i < n; ++i) {
      if (ctx == nullptr) {
        errors[i] = "Failed to create encryption context in at least one thread";
        failed = true;
        continue;
      }
      try {
        records[i] = AesGcmEncrypt(values[i], key, ctx, errors[i]);
      } catch (const std::exception& e) {
        errors[i] = e.what();
        failed = true;
      }
    }
    EVP_CIPHER_CTX_free(ctx);
  }
  if (failed) ReportFailures(errors, logger);
  return records;
}

bool DecryptEach(const std::vector<Bytes>& values, const Key32& key, std::vector<Bytes>& plaintexts,
                 std::vector<std::string>& errors) {
  const int64_t n = static_cast<int64_t>(values.size());
  plaintexts.assign(values.size(), Bytes());
  errors.assign(values.size(), std::string());
  bool failed = false;
#pragma omp parallel for schedule(static) reduction(|| : failed)
  for (int64_t i = 0; i < n; ++i) {
    if (values[i].empty()) continue;
    try {
      plaintexts[i] = AesGcmDecrypt(values[i], key, errors[i]);
    } catch (const std::exception& e) {
      errors[i] = e.what();
      failed = true;
    }
  }
  return failed;
}

std::vector<Bytes> DecryptItems(const std::vector<Bytes>& values, const Key32& key,
                                zorvex::Logger& logger) {
  std::vector<Bytes> plaintexts;
  std::vector<std::string> errors;
  if (DecryptEach(values, key, plaintexts, errors)) ReportFailures(errors, logger);
  return plaintexts;
}

}  // namespace zorvex_encrypted_index::internal
