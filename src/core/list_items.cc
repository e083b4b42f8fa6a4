/*
 * Copies each view's items into one owned ListItems, list after list. After each list it appends
 * the running item count as that list's end offset: lists of 2 and 5 items give offsets 0, 2, 7.
 */
#include "core/list_items.h"

#include <cstring>

namespace zorvex::internal {

ListItems Flatten(const ListViews& views) {
  const uint64_t total = views.size();
  const uint64_t row = views.payload_size;
  ListItems out;
  out.ids.reserve(total);
  out.metadata.reserve(total);
  out.payloads = ByteMatrix(total, row);
  out.list_offsets.reserve(views.lists.size() + 1);
  out.list_offsets.push_back(0);
  for (const auto& list : views.lists) {
    for (size_t i = 0; i < list->ids.size(); ++i) {
      // Copies only the first row bytes of a possibly longer cached row into the next free output
      // row.
      if (row > 0) std::memcpy(out.payloads.Row(out.ids.size()), list->payloads.Row(i), row);
      out.ids.push_back(list->ids[i]);
      out.metadata.push_back(list->metadata[i]);
    }
    out.list_offsets.push_back(out.ids.size());
  }
  return out;
}

}  // namespace zorvex::internal
