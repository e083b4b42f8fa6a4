// The metadata update of an ingest: the per-centroid summaries of one epoch's
// lists (filter/centroid_summary.h) are widened with a batch of items, so that
// pre-filtering never drops a list holding a match. Each field's summary is
// merged by compare-and-set, so writers updating it at once keep each other's
// fields. Runs on the caller's thread through the core, which must be the one
// caller at a time.
#ifndef ZORVEX_INDEX_METADATA_UPDATE_H_
#define ZORVEX_INDEX_METADATA_UPDATE_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/index_core.h"

namespace zorvex {

// Summarises metadata[i] under list_numbers[i] (same sizes), then merges the
// summary of every field path met into the stored one of `epoch`, in ascending
// path order, and adds the paths to `paths` when given. Blank texts are
// skipped; a text that is not JSON is skipped with a WARNING naming its index
// (never its text). Failures of the summaries and of the store propagate.
void UpdateMetadata(internal::IndexCore& core, uint64_t epoch,
                    const std::vector<std::string>& metadata,
                    const std::vector<uint32_t>& list_numbers,
                    std::set<std::string>* paths = nullptr);

}  // namespace zorvex

#endif  // ZORVEX_INDEX_METADATA_UPDATE_H_
