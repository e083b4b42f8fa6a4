// What a rebuild (training, compaction) needs of the lists beyond filing items:
// reading the entries writers added to the old epoch since the rebuild last
// looked, and removing an epoch's entries once no one reads them. The rebuild
// itself (docs/concurrency.md) is run by the front, which knows the centroids.
// One caller at a time per core.
#ifndef ZORVEX_CORE_REBUILD_INDEX_H_
#define ZORVEX_CORE_REBUILD_INDEX_H_

#include <cstdint>
#include <vector>

#include "core/index_core.h"
#include "core/list_tokens.h"

namespace zorvex::internal {

// The item keys held by positions [from[c], to[c]) of every list c, under the
// lists' salts and seeds, each once, in list and position order. A position
// without an entry (a writer still writing, or one that died) gives nothing.
// `from` and `to` have one value per list; `from` may be shorter (missing
// values count as 0). With `present_to`, sets it per list to the first
// position without an entry (to[c] when there was none): a later look must
// start there, as that writer's entries may still come.
std::vector<uint64_t> ReadEntryKeys(IndexCore& core, const SaltsAndSeeds& salts_and_seeds,
                                    const std::vector<uint32_t>& from,
                                    const std::vector<uint32_t>& to,
                                    std::vector<uint32_t>* present_to = nullptr);

// Removes the entries at positions [0, counters[c]) of every list c.
void DeleteEntries(IndexCore& core, const SaltsAndSeeds& salts_and_seeds,
                   const std::vector<uint32_t>& counters);

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_REBUILD_INDEX_H_
