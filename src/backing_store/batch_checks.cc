/*
 * Runs the argument checks shared by the stores' batch writes. Each check tests its conditions in
 * a fixed order and stops at the first failure through LogAndThrowInvalid, which logs a detailed
 * line and throws a shorter fixed text, so callers can match on the exception message while the
 * log keeps the counts.
 */
#include "backing_store/batch_checks.h"

#include <stdexcept>

#include "base/logger.h"

namespace zorvex::internal::backing_store {

void LogAndThrowInvalid(const std::string& logged, const std::string& thrown) {
  zorvex::Logger::CurrentLogger().Error(logged);
  throw std::invalid_argument(thrown);
}

void CheckFixedBatch(const std::vector<uint64_t>& keys, const ByteMatrix& values,
                     uint64_t fixed_value_size, AmountMessage amount_message) {
  const uint64_t n = keys.size();
  if (n == 0) {
    LogAndThrowInvalid("No keys provided for batch insertion",
                       "No keys provided for batch insertion");
  }
  // The row count is checked before the row length, so by the length check `values.rows` equals
  // `n`.
  if (values.rows != n) {
    LogAndThrowInvalid("Mismatch between number of keys (" + std::to_string(n) +
                           ") and batch size (" + std::to_string(values.rows) + ")",
                       "Mismatch between number of keys and batch size");
  }
  if (values.row_length != fixed_value_size) {
    // Both sides scale by the key count: with 3 keys, rows of 10 bytes and a fixed size of 8, the
    // logged line gets 30 and 24. The check is for equality even though the thrown text speaks of
    // divisibility.
    LogAndThrowInvalid(amount_message(values.rows * values.row_length, fixed_value_size * n),
                       "Amount of data must be divisible by the size of each value");
  }
}

std::string AmountInParentheses(uint64_t data, uint64_t expected) {
  return "Amount of data (" + std::to_string(data) +
         ") must be divisible by the size of each value (" + std::to_string(expected) + ")";
}

void CheckVariableBatch(const std::vector<uint64_t>& keys, const std::vector<Bytes>& values,
                        MismatchMessage mismatch_message) {
  if (keys.empty()) {
    LogAndThrowInvalid("No keys provided for batch insertion",
                       "No keys provided for batch insertion");
  }
  if (values.size() != keys.size()) {
    // With no message function, the logged line and the thrown text are the same.
    const std::string thrown = "Mismatch between number of keys and batch size";
    LogAndThrowInvalid(
        mismatch_message != nullptr ? mismatch_message(keys.size(), values.size()) : thrown,
        thrown);
  }
}

}  // namespace zorvex::internal::backing_store
