/*
 * Seals or opens a batch of independent byte strings with AES-GCM under one key, one item per
 * OpenMP loop iteration. ForEachItem runs the per-item body and catches whatever it throws into
 * that item's error string and failure flag, so no exception escapes the parallel region.
 * ReportFailures then logs each failed index in order and throws once for the whole batch.
 * Encryption builds a cipher context per item; decryption skips empty values, leaving them empty.
 */
#include "core/item_crypto.h"

#include <openssl/evp.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace zorvex::internal {
namespace {

using Values = std::vector<std::vector<uint8_t>>;

// Reports every failed item in order, then fails the whole batch.
void ReportFailures(const std::vector<std::string>& errors, const std::vector<char>& failed,
                    zorvex::Logger& logger) {
  // Only items whose body threw are flagged; the loop runs to the end so every failure is logged
  // before the single throw.
  bool any = false;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (!failed[i]) continue;
    any = true;
    const std::string line = "Error for item " + std::to_string(i) + ": " + errors[i];
    logger.Error(line);
  }
  if (any) {
    const char* message = "Encryption failed for one or more items";
    logger.Error(message);
    throw std::runtime_error(message);
  }
}

// The bare throw rethrows the exception being handled, so this is only valid inside a catch
// handler, as ForEachItem calls it.
std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Runs `seal_or_open`(i, error) for every item in parallel, capturing failures per item; nothing
// leaves the parallel region.
template <typename Body>
void ForEachItem(size_t n, std::vector<std::string>& errors, std::vector<char>& failed,
                 Body&& seal_or_open) {
  // The index is signed because OpenMP loop forms may need a signed loop variable.
  const int64_t count = static_cast<int64_t>(n);
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < count; ++i) {
    try {
      seal_or_open(static_cast<size_t>(i), errors[i]);
    } catch (...) {
      failed[i] = 1;
      // Copying the message allocates too; without memory the item fails with a blank one.
      try {
        // A message the body already wrote into errors[i] is kept; otherwise the exception's own
        // text is used.
        if (errors[i].empty()) errors[i] = DescribeCurrentException();
      } catch (...) {
      }
    }
  }
}

}  // namespace

Values EncryptItems(const Values& values, const Key32& key, zorvex::Logger& logger) {
  Values out(values.size());
  std::vector<std::string> errors(values.size());
  std::vector<char> failed(values.size(), 0);
  // Each item gets its own context, which unique_ptr frees even when AesGcmEncrypt throws.
  ForEachItem(values.size(), errors, failed, [&](size_t i, std::string& error) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    if (!ctx) {
      throw std::runtime_error("Failed to create encryption context in at least one thread");
    }
    out[i] = AesGcmEncrypt(values[i], key, ctx.get(), error);
  });
  ReportFailures(errors, failed, logger);
  return out;
}

Values DecryptItems(const Values& values, const Key32& key, zorvex::Logger& logger) {
  Values out(values.size());
  std::vector<std::string> errors(values.size());
  std::vector<char> failed(values.size(), 0);
  ForEachItem(values.size(), errors, failed, [&](size_t i, std::string& error) {
    // An empty value (an absent record) produces no output and stays empty.
    if (!values[i].empty()) out[i] = AesGcmDecrypt(values[i], key, error);
  });
  ReportFailures(errors, failed, logger);
  return out;
}

}  // namespace zorvex::internal
