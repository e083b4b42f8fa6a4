// The parameter and result records of EncryptedIndex's data operations, as the
// module fills and reads them. Plain values: copy and move freely.
#ifndef ZORVEX_INDEX_OPERATION_PARAMS_H_
#define ZORVEX_INDEX_OPERATION_PARAMS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_matrix.h"

namespace zorvex {

struct QueryParams {
  uint64_t top_k = 100;
  uint64_t n_probes = 0;         // 0: chosen from the list count and the stored entries
  // Wanted recall@10 in (0, 1] (only with n_probes 0): the probe count that
  // reached it when the index was trained. Ignored by an untrained index.
  std::optional<double> recall;
  std::vector<int32_t> include;  // result fields wanted: 0 distance, 1 metadata
  bool greedy = false;           // widen each query's probes to up to twice n_probes lists
  std::string filters;           // filter JSON text; empty for none
};

// Told how a long operation advances: `done` of `total` steps of the stage
// named `stage` (a fixed word, never user data). Called on the operation's
// thread between rounds of work, never inside them; it must not call back
// into the index.
using ProgressCallback =
    std::function<void(const std::string& stage, uint64_t done, uint64_t total)>;

struct TrainParams {
  uint64_t batch_size = 2048;  // k-means mini-batch size
  uint64_t max_iters = 100;    // k-means iterations
  double tolerance = 1e-6;     // carried to k-means, which does not read it
  uint64_t max_memory = 0;     // accepted and not used
  uint64_t n_lists = 0;        // 0: chosen from the number of stored items
  ProgressCallback progress;   // empty: nobody watches
};

// One item fetched by id; fields not asked for stay empty, the id is always set.
struct GetResult {
  std::string id;
  std::vector<float> vector;
  internal::Bytes contents;
  std::string metadata;
};

}  // namespace zorvex

// Which stored items a paged read visits: those whose metadata matches
// `filters` (filter JSON text; empty for every item), in ascending order of
// their storage keys (keyed hashes of the ids: an order that stays put while
// the index does not change, and says nothing about the ids), skipping the
// first `offset` and returning at most `limit` (none: no cap).
struct PageParams {
  std::string filters;
  uint64_t offset = 0;
  std::optional<uint64_t> limit;
};

// What an index holds, for a person or a dashboard. Counts come from the
// stores; nothing here needs the items decrypted.
struct IndexStats {
  uint64_t items = 0;         // stored items (one record each)
  uint64_t entries = 0;       // list entries, deleted and replaced items' included
  uint64_t dead_entries = 0;  // entries - items: what a training would reclaim
  uint64_t dimension = 0;
  std::string metric;
  bool trained = false;
  uint64_t lists = 0;         // n_lists (1 before training)
  uint32_t quantizer_version = 0;
  // (recall@10, probe count reaching it) at 0.90, 0.95 and 0.99, as measured
  // by the last training; empty when it was not measured.
  std::vector<std::pair<double, uint64_t>> recall_probes;
  // Entries per list: smallest, median, largest, and largest over the mean
  // (1 for even lists; 0 for an empty index).
  uint64_t list_min = 0;
  double list_median = 0;
  uint64_t list_max = 0;
  double list_imbalance = 0;
  uint64_t cache_capacity = 0;  // lists the query cache may hold (0: off)
  uint64_t cached_lists = 0;
  uint64_t cache_hits = 0;    // list lookups served from the cache by this object
  uint64_t cache_misses = 0;  // and those that had to read the store
  std::string embedding_model;  // "" when the index has none
  // Ciphertext bytes stored, by store: item records, item contents, list
  // entries with summaries and the map, configuration.
  uint64_t record_bytes = 0;
  uint64_t content_bytes = 0;
  uint64_t index_bytes = 0;
  uint64_t config_bytes = 0;
};

#endif  // ZORVEX_INDEX_OPERATION_PARAMS_H_
