#include "core/change_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backing_store/testing/test_keystore.h"
#include "base/testing/log_capture.h"

namespace zorvex::internal {
namespace {

using backing_store::StoreRole;
using backing_store::TestDatabase;
using backing_store::TestKeystore;
using Lists = std::vector<uint32_t>;

std::shared_ptr<const CachedList> ListOf(std::vector<uint64_t> keys) {
  auto list = std::make_shared<CachedList>();
  list->counter = static_cast<uint32_t>(keys.size());
  for (uint64_t key : keys) {
    list->item_keys.push_back(key);
    list->ids.push_back("id" + std::to_string(key));
    list->metadata.push_back("");
  }
  list->payloads = ByteMatrix(keys.size(), 4);
  return list;
}

// One index object's view of the index store shared through `db`: its log and its list cache.
struct Object {
  Object(std::shared_ptr<TestDatabase> db, zorvex::Logger& logger, uint64_t cache_lists = 8)
      : key(KeyOf(3)),
        store(std::move(db), "idx", 1000, StoreRole::kIndex),
        log(store, key, logger, [](std::chrono::milliseconds) {}),
        cache(cache_lists) {}
  static Key32 KeyOf(uint8_t fill) {
    Key32 key;
    key.fill(fill);
    return key;
  }
  // Caches lists 0, 1, 2 holding keys {10, 11}, {20}, {30, 31}.
  void Warm() {
    log.Refresh(cache);
    cache.Put(0, ListOf({10, 11}));
    cache.Put(1, ListOf({20}));
    cache.Put(2, ListOf({30, 31}));
  }
  Lists Cached() {
    Lists lists = cache.RecencyOrder();
    std::sort(lists.begin(), lists.end());
    return lists;
  }
  Key32 key;  // the log borrows it
  TestKeystore store;
  ChangeLog log;
  ListCache cache;
};

class ChangeLogTest : public testing::Test {
 protected:
  zorvex::LogCapture log_;
  std::shared_ptr<TestDatabase> db_ = std::make_shared<TestDatabase>();
};

TEST_F(ChangeLogTest, ReaderEvictsExactlyTheListsHoldingChangedItems) {
  Object reader(db_, log_.logger());
  Object writer(db_, log_.logger());
  reader.Warm();

  writer.log.RecordItems({31, 99});
  reader.log.Refresh(reader.cache);
  EXPECT_EQ(reader.Cached(), (Lists{0, 1}));

  reader.log.Refresh(reader.cache);  // nothing new: nothing more goes
  EXPECT_EQ(reader.Cached(), (Lists{0, 1}));

  writer.log.RecordItems({20});
  writer.log.RecordItems({12});
  reader.log.Refresh(reader.cache);  // two changes behind, both still in the log
  EXPECT_EQ(reader.Cached(), (Lists{0}));

  writer.log.RecordEveryList();
  reader.log.Refresh(reader.cache);
  EXPECT_EQ(reader.Cached(), Lists{});
}

TEST_F(ChangeLogTest, ReaderBehindTheWindowOrTheVersionEmptiesItsCache) {
  std::vector<uint64_t> many(200);
  for (size_t i = 0; i < many.size(); ++i) many[i] = 1000 + i;
  std::vector<uint64_t> too_many(kChangeLogWindow + 1, 5);
  struct Case {
    const char* name;
    std::function<void(Object&)> write;
  } cases[] = {
      // The second change of 200 keys pushes the first out of the window.
      {"fell behind",
       [&](Object& w) {
         w.log.RecordItems(many);
         w.log.RecordItems(many);
       }},
      {"oversized change", [&](Object& w) { w.log.RecordItems(too_many); }},
      {"store reset", [&](Object&) { db_->values.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_->values.clear();
    Object writer(db_, log_.logger());
    writer.log.RecordItems({77});
    writer.log.RecordItems({78});
    Object reader(db_, log_.logger());
    reader.Warm();
    c.write(writer);
    reader.log.Refresh(reader.cache);
    EXPECT_EQ(reader.Cached(), Lists{});
  }
}

TEST_F(ChangeLogTest, OwnChangesAndLostRacesKeepTheRightLists) {
  Object object(db_, log_.logger());
  Object other(db_, log_.logger());
  object.Warm();
  // Our change races another writer's: the compare-and-set is retried and both are kept.
  db_->before_push_map = [&] { other.log.RecordItems({10}); };
  object.log.RecordItems({30});
  EXPECT_GE(db_->push_map_calls, 3);
  // Our own change was applied to our cache by its writer, but we had not seen the
  // other one, so the refresh reads both.
  object.cache.EvictListsHolding({30});
  object.log.Refresh(object.cache);
  EXPECT_EQ(object.Cached(), (Lists{1}));

  // A writer evicts its own changes before recording them, so the log brings
  // nothing new to it (list 2 below is not evicted a second time).
  object.cache.Put(2, ListOf({30, 31}));
  object.log.RecordItems({31});
  object.log.Refresh(object.cache);
  EXPECT_EQ(object.Cached(), (Lists{1, 2}));
}

TEST_F(ChangeLogTest, CacheOffReadsNothingAndTheRecordIsSealed) {
  Object off(db_, log_.logger(), /*cache_lists=*/0);
  db_->get_map_failures = 1;
  EXPECT_NO_THROW(off.log.Refresh(off.cache));
  db_->get_map_failures = 0;

  off.log.RecordItems({0x1122334455667788ull});
  const Bytes stored = off.store.GetItem(kChangeLogKey);
  ASSERT_FALSE(stored.empty());
  const Bytes plain_key = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(std::search(stored.begin(), stored.end(), plain_key.begin(), plain_key.end()),
            stored.end());

  // A record that does not open empties a reader's cache and is started afresh by a writer.
  Object reader(db_, log_.logger());
  reader.Warm();
  Bytes spoiled = stored;
  spoiled.back() ^= 1;
  ASSERT_TRUE(off.store.PushMap(kChangeLogKey, spoiled, kChangeLogVersionKey, 1));
  reader.log.Refresh(reader.cache);
  EXPECT_EQ(reader.Cached(), Lists{});
  EXPECT_NO_THROW(off.log.RecordItems({1}));
}

}  // namespace
}  // namespace zorvex::internal
