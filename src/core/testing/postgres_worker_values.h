// What the PostgreSQL worker processes write (tests only), shared by the
// worker and the tests that check its rows: a 600-byte value that tells its
// key and its write apart.
#ifndef ZORVEX_CORE_TESTING_POSTGRES_WORKER_VALUES_H_
#define ZORVEX_CORE_TESTING_POSTGRES_WORKER_VALUES_H_

#include <cstdint>

#include "base/byte_matrix.h"

namespace zorvex::internal {

inline constexpr size_t kWorkerValueSize = 600;

inline Bytes WorkerValue(uint64_t key, int version) {
  Bytes value(kWorkerValueSize);
  for (size_t i = 0; i < value.size(); ++i) {
    value[i] = static_cast<uint8_t>((key >> (8 * (i % 8))) + version * 13 + i);
  }
  return value;
}

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_TESTING_POSTGRES_WORKER_VALUES_H_
