#include "backing_store/keystore.h"

#include <stdexcept>
#include <string>

#include "base/little_endian.h"
#include "base/logger.h"

namespace zorvex::internal::backing_store {
namespace {

[[noreturn]] void LogAndThrowInvalid(const std::string& logged, const std::string& thrown) {
  zorvex::Logger::CurrentLogger().Error(logged);
  throw std::invalid_argument(thrown);
}

constexpr char kNoKeys[] = "No keys provided for batch insertion";
constexpr char kCountMismatch[] = "Mismatch between number of keys and batch size";

}  // namespace

void CheckFixedBatch(const std::vector<uint64_t>& keys, const ByteMatrix& values,
                     uint64_t fixed_value_size) {
  const uint64_t n = keys.size();
  if (n == 0) LogAndThrowInvalid(kNoKeys, kNoKeys);
  if (values.rows != n) {
    LogAndThrowInvalid("Mismatch between number of keys (" + std::to_string(n) +
                           ") and batch size (" + std::to_string(values.rows) + ")",
                       kCountMismatch);
  }
  if (values.row_length != fixed_value_size) {
    LogAndThrowInvalid("Amount of data (" + std::to_string(values.rows * values.row_length) +
                           ") must be divisible by the size of each value (" +
                           std::to_string(fixed_value_size * n) + ")",
                       "Amount of data must be divisible by the size of each value");
  }
}

void CheckVariableBatch(const std::vector<uint64_t>& keys, const std::vector<Bytes>& values) {
  if (keys.empty()) LogAndThrowInvalid(kNoKeys, kNoKeys);
  if (values.size() != keys.size()) LogAndThrowInvalid(kCountMismatch, kCountMismatch);
}

Bytes EncodeMapVersion(uint64_t version) {
  Bytes bytes(8);
  StoreLittleEndian<uint64_t>(version, bytes.data());
  return bytes;
}

std::optional<uint64_t> DecodeMapVersion(const Bytes& bytes) {
  if (bytes.size() != 8) return std::nullopt;
  return LoadLittleEndian<uint64_t>(bytes.data());
}

}  // namespace zorvex::internal::backing_store
