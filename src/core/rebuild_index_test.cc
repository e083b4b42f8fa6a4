#include "core/rebuild_index.h"

#include <gtest/gtest.h>

#include "backing_store/testing/test_keystore.h"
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

// Two contexts over one stored index, as two processes would have.
TEST(RebuildIndex, MapVersionOnlyGrowsSoAnOlderMapCannotComeBack) {
  zorvex::LogCapture log;
  auto db = std::make_shared<backing_store::TestDatabase>();
  IndexCoreParams params;
  params.index_name = "shared";
  params.index_key.fill(9);
  params.index_location = zorvex::DBConfig(zorvex::Location::POSTGRES, "t", "db=test");
  params.payload_size = 8;
  const StoreBuilder build = [db](const zorvex::DBConfig&, const std::string& name, uint64_t seed,
                                  backing_store::StoreRole role) {
    return std::make_unique<backing_store::TestKeystore>(db, name, seed, role);
  };
  auto trainer = CreateIndexCore(params, log.logger(), build);
  const std::vector<std::string> ids = NumberedIds("item-", 6);
  AddItems(*trainer, MakeBatch(ids, {}, 1, false, 8));
  auto stale = LoadIndexCore(params, log.logger(), build);
  const uint64_t seen = stale->counter_map_version();
  AddItems(*trainer, MakeBatch({"late"}, {}, 1, false, 8));

  // The rebuild files the six scanned items; "late" arrived after the scan and
  // is filed afterwards.
  trainer->ResizeVocabulary(3);
  RebuildIndex(*trainer, MakeBatch(ids, {2, 0, 1, 2, 0, 1}, 1, false, 8));
  trainer->LoadCounterMap();
  EXPECT_GT(trainer->counter_map_version(), seen + 1);
  EXPECT_FALSE(stale->StoreCounterMap()) << "a map older than the stored one was accepted";
  stale.reset();
  FileStoredItems(*trainer, MakeBatch({"late"}, {1}, 1, false, 8));
  trainer->LoadCounterMap();
  EXPECT_EQ(trainer->counter_map(), (std::vector<uint32_t>{2, 3, 2}));

  auto fresh = LoadIndexCore(params, log.logger(), build);
  fresh->ResizeVocabulary(3);
  EXPECT_EQ(fresh->counter_map(), (std::vector<uint32_t>{2, 3, 2}));
  EXPECT_EQ(QueryLists(*fresh, {0, 1, 2}).ids,
            (std::vector<std::string>{"item-1", "item-4", "item-2", "item-5", "late", "item-0",
                                      "item-3"}));
}

}  // namespace
}  // namespace zorvex::internal
