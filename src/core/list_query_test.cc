#include "core/list_query.h"

#include <gtest/gtest.h>

#include "core/add_items.h"
#include "core/item_retrieval.h"
#include "core/testing/test_index.h"
#include "crypto/hashing.h"

namespace zorvex::internal {
namespace {

constexpr char kFetchLine[] = "Retrieving encrypted hash IDs";

std::vector<Bytes> Payloads(const ListItems& items) {
  std::vector<Bytes> rows;
  for (uint64_t i = 0; i < items.payloads.rows; ++i) {
    rows.emplace_back(items.payloads.Row(i), items.payloads.Row(i) + items.payloads.row_length);
  }
  return rows;
}

TEST(QueryLists, ItemsInProbeOrderWithPerListOffsets) {
  TestIndex index({8, 0, /*lists=*/4});
  IndexCore& core = index.core();
  AddItems(core,
           MakeBatch({"p", "q", "r", "s", "t", "u", "v"}, {1, 3, 1, 1, 3, 1, 1}, 1, false, 8));

  const ListItems items = QueryLists(core, {3, 1});
  EXPECT_EQ(items.ids, (std::vector<std::string>{"q", "t", "p", "r", "s", "u", "v"}));
  EXPECT_EQ(items.list_offsets, (std::vector<uint64_t>{0, 2, 7}));
  ASSERT_EQ(items.payloads.rows, 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(Bytes(items.payloads.Row(i), items.payloads.Row(i) + 8),
              PayloadOf(items.ids[i], 1, 8));
    EXPECT_EQ(items.metadata[i], MetadataOf(items.ids[i], 1));
  }

  // Lists that never had an entry cost no store call.
  index.log().Clear();
  const ListItems empty = QueryLists(core, {0, 2});
  EXPECT_TRUE(empty.ids.empty());
  EXPECT_EQ(empty.list_offsets, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_FALSE(index.log().Has("INFO", kFetchLine));

  EXPECT_THROW(QueryLists(core, {4}), std::out_of_range);
}

TEST(QueryLists, CacheServesUnchangedListsAndDropsTheLeastRecentlyUsed) {
  TestIndex index({8, /*cache_lists=*/2, /*lists=*/3});
  IndexCore& core = index.core();
  AddItems(core, MakeBatch({"a", "b", "c", "d"}, {0, 0, 1, 2}, 1, false, 8));

  const ListItems first = QueryLists(core, {0});
  index.log().Clear();
  const ListItems again = QueryLists(core, {0});
  EXPECT_FALSE(index.log().Has("INFO", kFetchLine));
  EXPECT_EQ(again.ids, first.ids);
  EXPECT_EQ(again.payloads.data, first.payloads.data);
  EXPECT_EQ(again.metadata, first.metadata);

  QueryLists(core, {1});
  QueryLists(core, {2});
  EXPECT_EQ(core.list_cache().RecencyOrder(), (std::vector<uint32_t>{2, 1}));

  // An item added to a cached list makes it a miss that brings the new item.
  AddItems(core, MakeBatch({"e"}, {2}, 1, false, 8));
  index.log().Clear();
  EXPECT_EQ(QueryLists(core, {2, 1}).ids, (std::vector<std::string>{"d", "e", "c"}));
  EXPECT_TRUE(index.log().Has("INFO", "Generating query tokens for 1 cache misses"));
}

// Entries of deleted items are skipped, and an item with several entries
// (upserted again, into the same or another list) comes back once, at its
// first entry in probe order, with its current record, from the stores and
// from the cache alike.
TEST(QueryLists, DeletedItemsStayGoneAndEveryItemComesOnce) {
  for (uint64_t cache_lists : {0, 4}) {
    SCOPED_TRACE("cache " + std::to_string(cache_lists));
    TestIndex index({8, cache_lists, /*lists=*/2});
    IndexCore& core = index.core();
    AddItems(core, MakeBatch({"a", "b", "c"}, {}, 1, false, 8));
    ASSERT_EQ(QueryLists(core, {0}).ids.size(), 3u);

    DeleteItems(core, {"b"});
    for (int round = 0; round < 2; ++round) {  // fetched, then (cache on) cached
      const ListItems items = QueryLists(core, {0});
      EXPECT_EQ(items.ids, (std::vector<std::string>{"a", "c"}));
      EXPECT_EQ(items.list_offsets, (std::vector<uint64_t>{0, 2}));
    }

    AddItems(core, MakeBatch({"a"}, {0}, 2, false, 8));
    AddItems(core, MakeBatch({"c"}, {1}, 2, false, 8));
    const Bytes a2 = PayloadOf("a", 2, 8), c2 = PayloadOf("c", 2, 8);
    for (int round = 0; round < 2; ++round) {
      ListItems items = QueryLists(core, {0, 1});
      EXPECT_EQ(items.ids, (std::vector<std::string>{"a", "c"}));
      EXPECT_EQ(items.list_offsets, (std::vector<uint64_t>{0, 2, 2}));
      EXPECT_EQ(Payloads(items), (std::vector<Bytes>{a2, c2}));
      EXPECT_EQ(items.metadata[0], MetadataOf("a", 2));

      items = QueryLists(core, {1, 0});
      EXPECT_EQ(items.ids, (std::vector<std::string>{"c", "a"}));
      EXPECT_EQ(items.list_offsets, (std::vector<uint64_t>{0, 1, 2}));
    }
    if (cache_lists > 0) {
      EXPECT_EQ(core.list_cache().Lookup(0, core.counter_map()[0], 8)->ids,
                (std::vector<std::string>{"a", "c"}));
    }
  }
}

// The same history on an index with a small cache and one without: every
// query answers the same.
TEST(QueryLists, CacheOnAndOffGiveIdenticalResults) {
  TestIndex off({8, 0, /*lists=*/3});
  TestIndex on({8, /*cache_lists=*/2, /*lists=*/3});
  const std::vector<std::string> ids = NumberedIds("x", 30);
  std::vector<uint32_t> lists;
  for (size_t i = 0; i < ids.size(); ++i) lists.push_back(i % 3);
  const std::vector<std::vector<uint32_t>> probes = {{0}, {1, 2}, {2, 0, 1}, {1}, {0, 0}};

  int step = 0;
  auto compare = [&] {
    for (const auto& probe : probes) {
      const ListItems a = QueryLists(off.core(), probe);
      const ListItems b = QueryLists(on.core(), probe);
      EXPECT_EQ(a.ids, b.ids) << "step " << step;
      EXPECT_EQ(a.list_offsets, b.list_offsets) << "step " << step;
      EXPECT_EQ(a.payloads.data, b.payloads.data) << "step " << step;
      EXPECT_EQ(a.metadata, b.metadata) << "step " << step;
    }
    ++step;
  };
  for (TestIndex* index : {&off, &on}) AddItems(index->core(), MakeBatch(ids, lists, 1, false, 8));
  compare();
  // Upserts into another list, then deletions, neither changing the counters of the old lists.
  for (TestIndex* index : {&off, &on}) {
    AddItems(index->core(), MakeBatch({"x0", "x4", "x8"}, {2, 2, 1}, 2, false, 8));
  }
  compare();
  for (TestIndex* index : {&off, &on}) DeleteItems(index->core(), {"x1", "x5", "x0"});
  compare();
  compare();
}

// A query reads cached lists in place, and what it read stays whole however
// the cache changes afterwards: here it evicts lists 0 and 1 while the first
// query is still filling it, and later replaces every list.
TEST(QueryLists, ViewsReadCachedListsInPlaceAndOutliveTheirEviction) {
  TestIndex index({8, /*cache_lists=*/1, /*lists=*/3});
  IndexCore& core = index.core();
  AddItems(core, MakeBatch({"a", "b", "c", "d", "e"}, {0, 0, 1, 2, 2}, 1, false, 8));

  const ListViews views = QueryListViews(core, {0, 1, 2});
  EXPECT_EQ(core.list_cache().RecencyOrder(), (std::vector<uint32_t>{2}));
  AddItems(core, MakeBatch({"a", "d"}, {0, 2}, 2, false, 8));
  for (uint32_t list : {0, 1, 2, 0}) QueryListViews(core, {list});

  const std::vector<std::vector<std::string>> expected = {{"a", "b"}, {"c"}, {"d", "e"}};
  ASSERT_EQ(views.lists.size(), expected.size());
  for (size_t j = 0; j < expected.size(); ++j) {
    const CachedList& list = *views.lists[j];
    ASSERT_EQ(list.ids, expected[j]) << "list " << j;
    for (size_t i = 0; i < list.ids.size(); ++i) {
      EXPECT_EQ(Bytes(list.payloads.Row(i), list.payloads.Row(i) + 8),
                PayloadOf(list.ids[i], 1, 8));
      EXPECT_EQ(list.metadata[i], MetadataOf(list.ids[i], 1));
    }
  }

  // Served from the cache, the list is the cache's own object, not a copy.
  const ListViews warm = QueryListViews(core, {0});
  EXPECT_EQ(warm.lists[0], core.list_cache().Lookup(0, core.counter_map()[0], 8));
  EXPECT_EQ(warm.lists[0]->ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(warm.lists[0]->metadata[0], MetadataOf("a", 2));
}

// Tokens are derived once per position: a repeated query on a list, with the
// list cache off, derives only the tokens of entries added since.
TEST(QueryLists, TokensOfEarlierQueriesAreKept) {
  TestIndex index({8, 0, /*lists=*/2});
  IndexCore& core = index.core();
  AddItems(core, MakeBatch(NumberedIds("x", 40), {}, 1, false, 8));
  EXPECT_EQ(QueryLists(core, {0}).ids.size(), 40u);
  EXPECT_EQ(core.list_token_cache().entries(), 40u);
  AddItems(core, MakeBatch(NumberedIds("y", 5), {}, 1, false, 8));
  EXPECT_EQ(QueryLists(core, {0}).ids.size(), 45u);
  EXPECT_EQ(core.list_token_cache().entries(), 45u);

  // New lists: the tokens of the old ones are dropped with them.
  core.ResizeVocabulary(4);
  EXPECT_EQ(core.list_token_cache().entries(), 0u);
}

TEST(QueryLists, TamperedRecordFailsTheQuery) {
  TestIndex index;
  IndexCore& core = index.core();
  AddItems(core, MakeBatch({"a", "b"}, {}, 1, false, 8));
  const uint64_t key = HashItemIds({"b"}, core.data_key())[0];
  Bytes record = core.data_store().GetItem(key);
  record[20] ^= 1;
  core.data_store().PushItem(key, record);
  try {
    QueryLists(core, {0});
    ADD_FAILURE() << "a tampered record was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Decryption failed: Decryption final step failed");
  }
}

}  // namespace
}  // namespace zorvex::internal
