/*
 * Tests the borrowing views of candidate_view.h. The column view must point at the very vectors
 * inside a ListItems, and the payload bytes must read back as float32 rows of the expected shape.
 * Each cached list in a ListViews must be lent where it lies, and a row length that does not match
 * is rejected.
 */
#include "compute/candidate_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace zorvex::internal {
namespace {

using zorvex::internal::ByteMatrix;
using zorvex::internal::ListItems;

TEST(CandidateView, BorrowsTheItemsAndReadsPayloadsAsVectors) {
  ListItems items;
  items.ids = {"a", "b"};
  items.list_offsets = {0, 2};
  items.metadata = {"", "{}"};
  const float vectors[] = {1.5f, -2.0f, 3.25f, 0.0f, 7.0f, -0.5f};
  // Two rows of 12 bytes each, so the view reads 12 / 4 = 3 dimensions per vector.
  items.payloads = ByteMatrix(2, 3 * sizeof(float));
  std::memcpy(items.payloads.data.data(), vectors, sizeof(vectors));

  const CandidateLists lists = CandidatesOf(items);
  EXPECT_EQ(&lists.ids, &items.ids);
  EXPECT_EQ(&lists.list_offsets, &items.list_offsets);
  EXPECT_EQ(&lists.metadata, &items.metadata);

  const EmbeddingMatrix view = CandidateVectors(items);
  EXPECT_EQ(view.n_vectors, 2u);
  EXPECT_EQ(view.dimension, 3u);
  EXPECT_EQ(static_cast<const void*>(view.data), items.payloads.data.data());
  // Row 1 starts at float 3 of the buffer, so it holds 0.0, 7.0 and -0.5.
  EXPECT_EQ(view.Row(1)[0], 0.0f);
  EXPECT_EQ(view.Row(1)[2], -0.5f);

  // Six bytes per row is not a multiple of 4, so the float view is refused.
  items.payloads = ByteMatrix(2, 6);
  EXPECT_THROW(CandidateVectors(items), std::invalid_argument);
}

// Lists held elsewhere (the core's cache) are lent one by one, where they lie.
TEST(CandidateView, LendsEachViewedListInPlace) {
  auto full = std::make_shared<CachedList>();
  full->ids = {"a", "b"};
  full->metadata = {"{}", ""};
  full->payloads = ByteMatrix(2, 2 * sizeof(float));
  ListViews views;
  views.payload_size = 2 * sizeof(float);
  // The same list appears twice with an empty list between them; the empty one passes the
  // payload-size check because it has no ids.
  views.lists = {full, std::make_shared<CachedList>(), full};

  const std::vector<CandidateList> lists = CandidatesOf(views);
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].ids, full->ids.data());
  EXPECT_EQ(lists[0].metadata, full->metadata.data());
  EXPECT_EQ(static_cast<const void*>(lists[0].vectors), full->payloads.data.data());
  EXPECT_EQ(lists[0].count, 2u);
  EXPECT_EQ(lists[1].count, 0u);
  EXPECT_EQ(lists[2].ids, full->ids.data());

  // The full list's 8-byte rows now differ from the 4-byte payload size, so CandidatesOf throws on
  // the first list.
  views.payload_size = sizeof(float);  // rows would be read with the wrong stride
  EXPECT_THROW(CandidatesOf(views), std::invalid_argument);
}

}  // namespace
}  // namespace zorvex::internal
