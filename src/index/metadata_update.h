// The metadata update of an ingest: the per-centroid summaries of a trained
// index (filter/centroid_summary.h) are widened with a batch of items, so that
// pre-filtering never drops a list holding a match. Runs on the caller's
// thread through the core, which must be the one caller at a time.
#ifndef ZORVEX_INDEX_METADATA_UPDATE_H_
#define ZORVEX_INDEX_METADATA_UPDATE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/index_core.h"

namespace zorvex {

// Summarises metadata[i] under list_numbers[i] (same sizes), then loads,
// merges and stores the blob of every field path met, in ascending path order.
// Blank texts are skipped; a text that is not JSON is skipped with a WARNING
// "Skipping invalid JSON metadata at index <i>: ...". Failures of the summaries
// and of the store propagate.
void UpdateMetadata(internal::IndexCore& core, const std::vector<std::string>& metadata,
                    const std::vector<uint32_t>& list_numbers);

}  // namespace zorvex

#endif  // ZORVEX_INDEX_METADATA_UPDATE_H_
