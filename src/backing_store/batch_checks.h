// Argument checks shared by the stores' batch writes. Each failure is logged
// at ERROR on the process-wide current Logger, then thrown as
// std::invalid_argument. Any thread.
#ifndef ZORVEX_BACKING_STORE_BATCH_CHECKS_H_
#define ZORVEX_BACKING_STORE_BATCH_CHECKS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_matrix.h"

namespace zorvex::internal::backing_store {

// Logs `logged` at ERROR and throws std::invalid_argument(thrown).
[[noreturn]] void LogAndThrowInvalid(const std::string& logged, const std::string& thrown);

// The logged line for a row length other than the fixed value size; stores
// word it differently. `data` = rows * row length, `expected` = fixed value
// size * key count.
using AmountMessage = std::string (*)(uint64_t data, uint64_t expected);

// "Amount of data (<data>) must be divisible by the size of each value
// (<expected>)": the wording of the memory, SQLite and PostgreSQL stores.
std::string AmountInParentheses(uint64_t data, uint64_t expected);

// The logged line for a value count other than the key count; null logs the
// thrown text itself.
using MismatchMessage = std::string (*)(uint64_t keys, uint64_t values);

// BatchPushFixedItems' checks, in order, before anything is written: no keys,
// a row count other than the key count, a row length other than
// `fixed_value_size`.
void CheckFixedBatch(const std::vector<uint64_t>& keys, const ByteMatrix& values,
                     uint64_t fixed_value_size, AmountMessage amount_message);

// BatchPushItems' checks, in order: no keys, a value count other than the key
// count (thrown as "Mismatch between number of keys and batch size"). Every
// store refuses a mismatched batch alike, before anything is written.
void CheckVariableBatch(const std::vector<uint64_t>& keys, const std::vector<Bytes>& values,
                        MismatchMessage mismatch_message = nullptr);

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_BATCH_CHECKS_H_
