#include "core/rebuild_index.h"

#include <gtest/gtest.h>

#include "core/add_items.h"
#include "core/item_retrieval.h"
#include "core/list_query.h"
#include "core/testing/test_index.h"

namespace zorvex::internal {
namespace {

TEST(RebuildIndex, RefilesEveryItemUnderItsNewList) {
  TestIndex index({8, /*cache_lists=*/4, /*lists=*/4});
  IndexCore& core = index.core();
  const std::vector<std::string> ids = NumberedIds("item-", 12);
  std::vector<uint32_t> before, after;
  for (uint32_t i = 0; i < 12; ++i) {
    before.push_back(i < 4 ? 0 : 1);
    // List 0 gets as many items as before, so its counter comes back to the
    // value it had when it was cached.
    after.push_back(i < 4 ? 1 : i < 8 ? 0 : 2 + i % 2);
  }
  AddItems(core, MakeBatch(ids, before, 1, true, 8));
  ASSERT_EQ(QueryLists(core, {0}).ids.size(), 4u);

  RebuildIndex(core, MakeBatch(ids, after, 1, false, 8));
  EXPECT_TRUE(index.log().Has("INFO", "Index rebuild completed"));
  for (uint32_t k = 0; k < 4; ++k) {
    std::vector<std::string> expected;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (after[i] == k) expected.push_back(ids[i]);
    }
    EXPECT_EQ(QueryLists(core, {k}).ids, expected) << "list " << k;
    EXPECT_EQ(core.counter_map()[k], expected.size());
  }
  // Records and contents are not rewritten.
  const std::vector<RetrievedItem> items = RetrieveItems(core, {ids[5]}, {});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].contents, ContentsOf(ids[5], 1));
}

TEST(RebuildIndex, RefusedBatchLeavesTheListsAlone) {
  TestIndex index({8, 0, /*lists=*/2});
  IndexCore& core = index.core();
  AddItems(core, MakeBatch({"a", "b"}, {1, 1}, 1, false, 8));
  ItemBatch short_lists = MakeBatch({"a", "b"}, {0}, 1, false, 8);
  short_lists.list_numbers = {0};
  EXPECT_THROW(RebuildIndex(core, short_lists), std::invalid_argument);
  EXPECT_THROW(RebuildIndex(core, MakeBatch({"a", "b"}, {0, 2}, 1, false, 8)), std::out_of_range);
  EXPECT_EQ(QueryLists(core, {1}).ids, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace zorvex::internal
