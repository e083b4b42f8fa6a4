/*
 * Checks the rebuild helpers on a two-list TestIndex. One test reads the keys added since an
 * earlier counter snapshot while skipping a reserved but unwritten position. The other deletes one
 * epoch's entries and leaves the item records alone.
 */
#include "core/rebuild_index.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/add_items.h"
#include "core/list_query.h"
#include "core/testing/test_index.h"
#include "crypto/hashing.h"

namespace zorvex::internal {
namespace {

std::vector<uint64_t> Sorted(std::vector<uint64_t> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(RebuildIndex, ReadsTheEntriesAddedSinceALookAndSkipsPositionsWithoutOne) {
  TestIndex index({8, /*cache_lists=*/0, /*lists=*/2});
  IndexCore& core = index.core();
  const std::vector<std::string> first = NumberedIds("a-", 3);
  const std::vector<std::string> later = NumberedIds("b-", 4);
  AddItems(core, MakeBatch(first, {0, 1, 1}, 1, false, 8));
  const std::vector<uint32_t> looked = core.counter_map();  // 1, 2
  AddItems(core, MakeBatch(later, {1, 0, 1, 0}, 1, false, 8));
  // A writer that reserved a position and died before writing its entry.
  core.ReserveListPositions({1});
  // Reloading picks up the reservation: list 1 reaches 5 while its position 4 has no entry.
  core.LoadCounterMap();
  const std::vector<uint32_t> now = core.counter_map();  // 3, 5
  ASSERT_EQ(now, (std::vector<uint32_t>{3, 5}));

  const SaltsAndSeeds salts = core.MakeSaltsAndSeeds(core.epoch(), 2);
  // Between the snapshot and now lie only the later items' positions and the empty one, which adds
  // no key.
  EXPECT_EQ(Sorted(ReadEntryKeys(core, salts, looked, now)),
            Sorted(HashItemIds(later, core.data_key())));
  std::vector<std::string> all = first;
  all.insert(all.end(), later.begin(), later.end());
  // With an empty `from` every list is read from position 0, so all seven items come back.
  EXPECT_EQ(Sorted(ReadEntryKeys(core, salts, {}, now)), Sorted(HashItemIds(all, core.data_key())));
  // Another epoch's tokens find nothing of these lists.
  EXPECT_TRUE(ReadEntryKeys(core, core.MakeSaltsAndSeeds(7, 2), {}, now).empty());
}

TEST(RebuildIndex, DeletesEveryEntryOfAnEpochAndNothingElse) {
  TestIndex index({8, /*cache_lists=*/0, /*lists=*/2});
  IndexCore& core = index.core();
  const std::vector<std::string> ids = NumberedIds("item-", 6);
  AddItems(core, MakeBatch(ids, {0, 1, 0, 1, 1, 1}, 1, false, 8));
  // Taken before deletion to show that the data store keeps every record.
  const uint64_t records = core.data_store().CountItems();
  const uint64_t before = core.index_store().CountItems();
  // The six items give counters 2 and 4, so exactly six entries go.
  DeleteEntries(core, core.MakeSaltsAndSeeds(core.epoch(), 2), core.counter_map());
  // The map (value and version) stays; every entry is gone; records are untouched.
  EXPECT_EQ(core.index_store().CountItems(), before - ids.size());
  EXPECT_EQ(core.data_store().CountItems(), records);
  // With every entry gone, a query of both lists finds no ids.
  EXPECT_TRUE(QueryLists(core, {0, 1}).ids.empty());
}

}  // namespace
}  // namespace zorvex::internal
