#include "core/list_cache.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"

namespace zorvex::internal {
namespace {

std::shared_ptr<const CachedList> List(uint32_t counter, std::vector<uint64_t> keys,
                                       uint64_t payload_size = 4) {
  auto list = std::make_shared<CachedList>();
  list->counter = counter;
  for (uint64_t key : keys) {
    list->item_keys.push_back(key);
    list->ids.push_back("id" + std::to_string(key));
    list->metadata.push_back("");
  }
  list->payloads = ByteMatrix(keys.size(), payload_size);
  return list;
}

TEST(ListCache, LeastRecentlyUsedListIsEvictedAtCapacity) {
  ListCache cache(2);
  cache.Put(0, List(1, {10}));
  cache.Put(1, List(1, {11}));
  cache.Put(2, List(1, {12}));
  EXPECT_EQ(cache.RecencyOrder(), (std::vector<uint32_t>{2, 1}));

  // A hit refreshes its list, so the other one goes next.
  ASSERT_NE(cache.Lookup(1, 1, 4), nullptr);
  cache.Put(3, List(1, {13}));
  EXPECT_EQ(cache.RecencyOrder(), (std::vector<uint32_t>{3, 1}));

  // Replacing a cached list refreshes it without evicting anything.
  cache.Put(3, List(2, {13, 14}));
  cache.Put(1, List(5, {11}));
  EXPECT_EQ(cache.RecencyOrder(), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(cache.Lookup(3, 2, 4)->ids.size(), 2u);
}

TEST(ListCache, ServesOnlyListsWhoseCounterAndPayloadSizeAreUnchanged) {
  ListCache cache(4);
  cache.Put(0, List(3, {1, 2}));
  EXPECT_NE(cache.Lookup(0, 3, 4), nullptr);
  EXPECT_EQ(cache.Lookup(0, 4, 4), nullptr);  // an entry was added since
  EXPECT_EQ(cache.Lookup(0, 3, 8), nullptr);  // decoded with another payload size
  EXPECT_EQ(cache.Lookup(9, 0, 4), nullptr);  // never cached, even with counter 0
  // Each lookup counts once: the stale and the absent as misses.
  EXPECT_EQ(cache.hits(), 1u);
  EXPECT_EQ(cache.misses(), 3u);

  // An off cache never holds anything, and counts no lookups it could not have served.
  ListCache off(0);
  off.Put(0, List(3, {1}));
  EXPECT_EQ(off.size(), 0u);
  EXPECT_EQ(off.Lookup(0, 3, 4), nullptr);
  EXPECT_EQ(off.hits() + off.misses(), 0u);
}

TEST(ListCache, EvictionByListAndByItem) {
  ListCache cache(4);
  cache.Put(0, List(1, {1, 2}));
  cache.Put(1, List(1, {3}));
  cache.Put(2, List(1, {4, 2}));

  cache.EvictListsHolding({2, 99});
  EXPECT_EQ(cache.RecencyOrder(), (std::vector<uint32_t>{1}));

  {
    zorvex::LogCapture log;
    testing::internal::CaptureStdout();
    cache.EvictList(7);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(log.Has("WARNING", "Token not found: 7"));
  }
  EXPECT_EQ(cache.size(), 1u);
  cache.EvictList(1);
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace zorvex::internal
