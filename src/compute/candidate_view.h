// Views that hand the items of probed lists (ListItems, or the ListViews a
// query reads from the list cache) to TopKSearch without copying them: the
// candidate columns by reference and the payload rows as the float32 vectors
// they hold. They borrow the items, which must outlive them and stay
// unchanged while they are in use.
#ifndef ZORVEX_COMPUTE_CANDIDATE_VIEW_H_
#define ZORVEX_COMPUTE_CANDIDATE_VIEW_H_

#include <stdexcept>
#include <vector>

#include "compute/embedding_matrix.h"
#include "compute/top_k_search.h"
#include "core/list_items.h"

namespace zorvex::internal {

inline CandidateLists CandidatesOf(const zorvex::internal::ListItems& items) {
  return CandidateLists{items.ids, items.list_offsets, items.metadata};
}
// A temporary would be gone before the view is used.
CandidateLists CandidatesOf(const zorvex::internal::ListItems&& items) = delete;

// One vector per payload row, of row_length / 4 dimensions. A payload is the
// item's float32 vector as raw bytes; the row buffer comes from operator new,
// which aligns it for float, and rows of a multiple of 4 bytes keep every
// vector aligned. Throws std::invalid_argument "Payload rows are not float32
// vectors" for a row length that is not a multiple of 4.
inline EmbeddingMatrix PayloadVectors(const zorvex::internal::ByteMatrix& payloads) {
  const uint64_t row_length = payloads.row_length;
  if (row_length % sizeof(float) != 0) {
    throw std::invalid_argument("Payload rows are not float32 vectors");
  }
  return EmbeddingMatrix{payloads.rows, row_length / sizeof(float),
                         reinterpret_cast<const float*>(payloads.data.data())};
}
EmbeddingMatrix PayloadVectors(const zorvex::internal::ByteMatrix&& payloads) = delete;

inline EmbeddingMatrix CandidateVectors(const zorvex::internal::ListItems& items) {
  return PayloadVectors(items.payloads);
}
EmbeddingMatrix CandidateVectors(const zorvex::internal::ListItems&& items) =
    delete;

// One candidate list per probed list, reading each list where it lies. Throws
// std::invalid_argument "Payload rows are not float32 vectors" when a list's
// rows are not the views' payload size or that size is not a multiple of 4.
inline std::vector<CandidateList> CandidatesOf(const ListViews& views) {
  std::vector<CandidateList> lists;
  lists.reserve(views.lists.size());
  for (const auto& list : views.lists) {
    const EmbeddingMatrix vectors = PayloadVectors(list->payloads);
    if (list->payloads.row_length != views.payload_size && !list->ids.empty()) {
      throw std::invalid_argument("Payload rows are not float32 vectors");
    }
    lists.push_back({list->ids.data(), list->metadata.data(), vectors.data, list->ids.size()});
  }
  return lists;
}
std::vector<CandidateList> CandidatesOf(const ListViews&& views) = delete;

}  // namespace zorvex::internal

#endif  // ZORVEX_COMPUTE_CANDIDATE_VIEW_H_
