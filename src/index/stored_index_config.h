// The stored index configuration: the FlatBuffers buffer in which an index persists its name,
// configuration, trained state, quantizer version, matrix lists and probe recall (schema:
// schemas/stored_index_config.fbs). IndexState is the part of an open index that the buffer
// describes; the index owns one and these functions read or replace it. Not thread-safe: the
// caller serialises access to the state it passes in.
#ifndef ZORVEX_INDEX_STORED_INDEX_CONFIG_H_
#define ZORVEX_INDEX_STORED_INDEX_CONFIG_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "index/index_config.h"
#include "compute/centroid_matrix.h"
#include "schemas/stored_index_config_generated.h"

namespace zorvex {

struct IndexState {
  std::string index_name;
  std::unique_ptr<IndexConfig> config;  // null only after the index has been dropped
  std::vector<CentroidMatrix> coarse_centroids;
  std::vector<CentroidMatrix> auxiliary_matrices;  // carried through load and save, never filled
  bool is_trained = false;
  uint32_t quantizer_version = 0;
  // Mean recall@10 by probe count (internal::ProbeRecall::recall) for these
  // centroids; empty when never measured.
  std::vector<float> probe_recall;
};

// An independent copy of `state` (its configuration cloned), to be changed and
// swapped in only when everything that goes with the change has succeeded.
// REQUIRES: state.config is non-null.
IndexState CopyIndexState(const IndexState& state);

// Writes `state` as a StoredIndexConfig buffer. Throws std::invalid_argument "Unknown index type"
// or "Unknown distance metric" for values that have no stored name, "A dimension above 4294967295
// cannot be stored" and "An n_lists above 4294967295 cannot be stored" for counts wider than
// their 32-bit fields, and "Invalid centroid matrix shape" for a matrix that could not be read
// back (n_cols 0 or above 32 bits, or an element count other than n_rows * n_cols).
// REQUIRES: state.config is non-null.
std::vector<uint8_t> SerializeIndexConfig(const IndexState& state);

// The verified root of `bytes`, or null when they are not a well-formed StoredIndexConfig (empty,
// too short, bad offsets, ...). The root points into `bytes`, which must outlive it.
const schemas::StoredIndexConfig* VerifiedStoredIndexConfig(const std::vector<uint8_t>& bytes);

// Replaces the fields of `state` with the buffer's contents, in this order: name, configuration,
// both matrix lists, is_trained, quantizer_version and probe_recall (empty when absent). A failure part way leaves the fields already
// replaced with their new values. Throws std::invalid_argument with "Could not deserialize index
// config: buffer is empty", "...: buffer is invalid", the messages of IndexConfigFromRecord, or
// "Data size must be a multiple of the number of columns".
void DeserializeIndexConfig(IndexState& state, const std::vector<uint8_t>& bytes);

// A new IndexIVFFlat from a stored record; a null record reads as one with every field absent.
// Throws std::invalid_argument "Unknown index type" unless the type is "IVFFLAT", and "Unknown
// distance metric" unless the metric is a stored name (case-sensitive).
std::unique_ptr<IndexIVFFlat> IndexConfigFromRecord(const schemas::IndexConfigRecord* record);

}  // namespace zorvex

#endif  // ZORVEX_INDEX_STORED_INDEX_CONFIG_H_
