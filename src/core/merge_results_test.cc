/*
 * Tests MergeResults using two builders. Cached makes a list whose every field is derived from its
 * item keys, and Fetched lays out the fetched items as one segment with the given per-list
 * members. The first test traces probe order, repeat removal, list offsets and cache filling. The
 * second spoils one input at a time and checks both the thrown message and its exception type.
 */
#include "core/merge_results.h"

#include <gtest/gtest.h>

#include <functional>

namespace zorvex::internal {
namespace {

constexpr uint64_t kPayload = 2;

// Item k has key k, id "i<k>", payload row {k, k} and metadata "m<k>".
std::shared_ptr<const CachedList> Cached(uint32_t counter, std::vector<uint64_t> keys) {
  auto list = std::make_shared<CachedList>();
  list->counter = counter;
  list->payloads = ByteMatrix(keys.size(), kPayload);
  for (size_t i = 0; i < keys.size(); ++i) {
    list->item_keys.push_back(keys[i]);
    list->ids.push_back("i" + std::to_string(keys[i]));
    list->metadata.push_back("m" + std::to_string(keys[i]));
    list->payloads.Row(i)[0] = list->payloads.Row(i)[1] = static_cast<uint8_t>(keys[i]);
  }
  return list;
}

// Fetched items with the given keys, and each missed list's members as indexes.
FetchedLists Fetched(std::vector<uint32_t> lists, std::vector<uint64_t> keys,
                     std::vector<std::vector<uint64_t>> members) {
  FetchedLists fetched;
  fetched.lists = lists;
  // Every counter is 7, which the cache lookups below must pass; a nonzero counter also makes each
  // list cacheable.
  fetched.counters.assign(lists.size(), 7);
  fetched.offsets.push_back(0);
  for (const auto& list : members) {
    fetched.members.insert(fetched.members.end(), list.begin(), list.end());
    fetched.offsets.push_back(fetched.members.size());
  }
  // A throwaway cached list supplies ids, metadata and payload rows derived from the keys. One
  // segment starting at 0 holds all the items.
  auto as_cached = Cached(0, keys);
  fetched.item_keys = keys;
  DecodedItems items;
  items.ids = as_cached->ids;
  items.metadata = as_cached->metadata;
  items.payloads = as_cached->payloads;
  items.list_numbers.assign(keys.size(), 0);
  fetched.segments.push_back(std::move(items));
  fetched.segment_starts = {0};
  return fetched;
}

TEST(MergeResults, ProbeOrderOffsetsFirstOccurrenceAndCacheFill) {
  zorvex::Logger logger;
  ListCache cache(8);
  // Probed lists 3 (cached), 1 (fetched) and 4 (fetched). Item 2 is in all
  // three, item 6 in both fetched lists: each appears once, where first probed.
  std::vector<std::shared_ptr<const CachedList>> hits = {Cached(5, {1, 2})};
  // Members index into keys {2, 5, 6}, so list 1 is keys 5, 2, 6 and list 4 is keys 6, 2. Items 2
  // and 6 have use counts of 2, and list 1's rows are out of order, so both lists take the copy
  // path.
  FetchedLists fetched = Fetched({1, 4}, {2, 5, 6}, {{1, 0, 2}, {2, 0}});
  // result_count 7 is the sum of the list sizes, 2 + 3 + 2; four items remain once repeats are
  // dropped.
  ListItems out = MergeResults({3, 1, 4}, {true, false, false}, hits, fetched, 7, kPayload, cache,
                               logger);
  EXPECT_EQ(out.ids, (std::vector<std::string>{"i1", "i2", "i5", "i6"}));
  EXPECT_EQ(out.metadata, (std::vector<std::string>{"m1", "m2", "m5", "m6"}));
  EXPECT_EQ(out.payloads.data, (Bytes{1, 1, 2, 2, 5, 5, 6, 6}));
  // List 1 keeps keys 5 and 6 after dropping 2. List 4 loses both its items, so its range is
  // empty, from 4 to 4.
  EXPECT_EQ(out.list_offsets, (std::vector<uint64_t>{0, 2, 4, 4}));

  // The cache gets each fetched list whole, in position order, with its counter.
  auto list4 = cache.Lookup(4, 7, kPayload);
  ASSERT_NE(list4, nullptr);
  EXPECT_EQ(list4->ids, (std::vector<std::string>{"i6", "i2"}));
  EXPECT_EQ(list4->payloads.data, (Bytes{6, 6, 2, 2}));
  EXPECT_EQ(cache.Lookup(1, 7, kPayload)->item_keys, (std::vector<uint64_t>{5, 2, 6}));

  ListCache off(0);
  // A single list over a one-item segment takes the whole-segment move path, and ListCache(0)
  // stores nothing.
  out = MergeResults({1}, {false}, {}, Fetched({1}, {9}, {{0}}), 1, kPayload, off, logger);
  EXPECT_EQ(out.ids, (std::vector<std::string>{"i9"}));
  EXPECT_EQ(off.size(), 0u);
}

TEST(MergeResults, RejectsInconsistentInputs) {
  zorvex::Logger logger;
  ListCache cache(0);
  auto good_hits = std::vector<std::shared_ptr<const CachedList>>{Cached(1, {1})};
  struct Case {
    std::function<void(std::vector<bool>&, std::vector<std::shared_ptr<const CachedList>>&,
                       FetchedLists&, uint64_t&)>
        spoil;
    std::string message;
  } cases[] = {
      {[](auto& flags, auto&, auto&, auto&) { flags.pop_back(); },
       "Size mismatch: query_tokens and hit_and_miss must have the same size."},
      {[](auto&, auto& hits, auto&, auto&) { hits.push_back(hits[0]); },
       "Size mismatch: cache_hit must match the number of hits."},
      {[](auto&, auto&, auto& f, auto&) { f.lists.push_back(1); },
       "Size mismatch: cache_misses must match the number of misses."},
      {[](auto&, auto&, auto& f, auto&) { f.offsets.back() = 9; },
       "Cache miss token index out of bounds."},
      {[](auto&, auto&, auto& f, auto&) { f.members[0] = 5; },
       "Cache miss result index out of bounds."},
      {[](auto&, auto&, auto&, auto& count) { count = 1; },
       "Exceeded allocated size for merged_results."},
      {[](auto&, auto& hits, auto&, auto&) {
         auto shorter = std::make_shared<CachedList>(*hits[0]);
         // A row length of 1 is below kPayload, so CheckCachedList throws length_error.
         shorter->payloads = ByteMatrix(1, 1);
         hits[0] = shorter;
       },
       "Insufficient payload size for item_id: i1"},
      {[](auto&, auto&, auto& f, auto&) { f.segments[0].payloads.rows = 1; },
       "Payload extraction index out of bounds for item_id: i3"},
      {[](auto&, auto&, auto& f, auto&) { f.segments[0].metadata.pop_back(); },
       "Metadata index out of bounds for item_id: i3"},
  };
  for (const Case& c : cases) {
    std::vector<bool> flags = {true, false};
    auto hits = good_hits;
    // Base case: probe 1 is the hit with key 1, and probe 2 is the fetched list of keys 2 and 3.
    // That makes three items, which count 3 just covers. When rows is cut to 1 or a metadata entry
    // is removed, item 2 at row 0 still passes and item 3 at row 1 fails, hence i3 in those
    // messages.
    FetchedLists fetched = Fetched({2}, {2, 3}, {{0, 1}});
    uint64_t count = 3;
    c.spoil(flags, hits, fetched, count);
    try {
      MergeResults({1, 2}, flags, hits, fetched, count, kPayload, cache, logger);
      ADD_FAILURE() << "no exception for: " << c.message;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.message);
      // The expected type follows from the message prefix: size mismatches are invalid_argument,
      // the short payload is length_error, and the rest are out_of_range.
      const bool size_rule = c.message.rfind("Size mismatch", 0) == 0;
      const bool length_rule = c.message.rfind("Insufficient", 0) == 0;
      EXPECT_EQ(dynamic_cast<const std::invalid_argument*>(&e) != nullptr, size_rule) << c.message;
      EXPECT_EQ(dynamic_cast<const std::length_error*>(&e) != nullptr, length_rule) << c.message;
      EXPECT_EQ(dynamic_cast<const std::out_of_range*>(&e) != nullptr, !size_rule && !length_rule)
          << c.message;
    }
  }
}

}  // namespace
}  // namespace zorvex::internal
