// ListItems: the decrypted items of a set of probed lists, as list retrieval
// returns them to post-filtering and top-k; the one type the core, filter/ and
// compute/ share for it. Ids, payload rows and metadata are parallel; the items
// of probed list j are those from list_offsets[j] up to list_offsets[j + 1]
// (probed-list count + 1 offsets, the first 0). Every item list retrieval
// returns is live (its record exists) and appears at most once; an item without
// metadata has the empty string; post-filtering that keeps nothing leaves no
// offsets at all. A value type: copy and move freely.
#ifndef ZORVEX_CORE_LIST_ITEMS_H_
#define ZORVEX_CORE_LIST_ITEMS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_matrix.h"

namespace zorvex::internal {

struct ListItems {
  std::vector<std::string> ids;
  std::vector<uint64_t> list_offsets;
  ByteMatrix payloads;  // one row per item, row length = the core's payload size
  std::vector<std::string> metadata;
};

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_LIST_ITEMS_H_
