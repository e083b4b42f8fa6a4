// ListItems: the decrypted candidates of a query, as list retrieval delivers them and
// post-filtering and ranking consume them. Parallel columns in probed-list order; the items of
// probed list j are those from offsets[j] up to offsets[j + 1] (offsets has one entry more than
// there are probed lists, offsets[0] = 0). A candidate without metadata has the empty string.
// The index core's list retrieval produces this type; a value type, copy and move freely.
#ifndef ZORVEX_FILTER_LIST_ITEMS_H_
#define ZORVEX_FILTER_LIST_ITEMS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/byte_matrix.h"

namespace zorvex::internal {

struct ListItems {
  std::vector<std::string> ids;
  std::vector<uint64_t> offsets;
  zorvex_encrypted_index::internal::ByteMatrix payloads;  // one row per item
  std::vector<std::string> metadata;
};

}  // namespace zorvex::internal

#endif  // ZORVEX_FILTER_LIST_ITEMS_H_
