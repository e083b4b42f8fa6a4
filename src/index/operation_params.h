// The parameter and result records of EncryptedIndex's data operations, as the
// module fills and reads them. Plain values: copy and move freely.
#ifndef ZORVEX_INDEX_OPERATION_PARAMS_H_
#define ZORVEX_INDEX_OPERATION_PARAMS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_matrix.h"

namespace zorvex {

struct QueryParams {
  uint64_t top_k = 100;
  uint64_t n_probes = 0;         // 0: chosen from the list count and the stored entries
  std::vector<int32_t> include;  // result fields wanted: 0 distance, 1 metadata
  bool greedy = false;           // widen each query's probes to up to twice n_probes lists
  std::string filters;           // filter JSON text; empty for none
};

struct TrainParams {
  uint64_t batch_size = 2048;  // k-means mini-batch size
  uint64_t max_iters = 100;    // k-means iterations
  double tolerance = 1e-6;     // carried to k-means, which does not read it
  uint64_t max_memory = 0;     // accepted and not used
  uint64_t n_lists = 0;        // 0: chosen from the number of stored items
};

// One item fetched by id; fields not asked for stay empty, the id is always set.
struct GetResult {
  std::string id;
  std::vector<float> vector;
  internal::Bytes contents;
  std::string metadata;
};

}  // namespace zorvex

#endif  // ZORVEX_INDEX_OPERATION_PARAMS_H_
