#include "backing_store/memory_keystore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"

namespace zorvex::internal::backing_store {
namespace {

constexpr uint64_t kMapKey = ~uint64_t{0};
constexpr uint64_t kVersionKey = 42;

Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

ByteMatrix Rows(uint64_t rows, uint64_t row_length, uint8_t fill) {
  ByteMatrix m(rows, row_length);
  std::fill(m.data.begin(), m.data.end(), fill);
  return m;
}

TEST(MemoryKeystore, PushMapIsCompareAndSet) {
  zorvex::LogCapture log;
  MemoryKeystore store("idx", 100, StoreRole::kIndex);
  EXPECT_EQ(store.GetMap(kMapKey, kVersionKey), std::make_pair(Bytes(), uint64_t{0}));

  const uint64_t expected = 0;
  EXPECT_TRUE(store.PushMap(kMapKey, B("first"), kVersionKey, expected));
  EXPECT_EQ(store.GetMap(kMapKey, kVersionKey), std::make_pair(B("first"), uint64_t{1}));
  EXPECT_EQ(store.GetItem(kVersionKey), EncodeMapVersion(1));

  EXPECT_FALSE(store.PushMap(kMapKey, B("second"), kVersionKey, expected));
  EXPECT_EQ(expected, 0u);
  EXPECT_TRUE(log.Has("WARNING", "Version mismatch: expected 0, got 1"));
  EXPECT_EQ(store.GetMap(kMapKey, kVersionKey), std::make_pair(B("first"), uint64_t{1}));

  EXPECT_TRUE(store.PushMap(kMapKey, B("second"), kVersionKey, 1));
  EXPECT_EQ(store.GetMap(kMapKey, kVersionKey), std::make_pair(B("second"), uint64_t{2}));
}

TEST(MemoryKeystore, MalformedVersionCountsAsZero) {
  zorvex::LogCapture log;
  MemoryKeystore store("idx", 100, StoreRole::kIndex);
  store.PushItem(kVersionKey, Bytes{1, 0, 0, 0});
  EXPECT_EQ(store.GetMap(kMapKey, kVersionKey), std::make_pair(Bytes(), uint64_t{0}));
  EXPECT_TRUE(log.Has("WARNING", "Map key not found in MemoryKeystore for index"));
  EXPECT_TRUE(log.Has("WARNING", "Version data has incorrect size"));
  EXPECT_TRUE(store.PushMap(kMapKey, B("map"), kVersionKey, 0));
  EXPECT_EQ(store.GetMap(kMapKey, kVersionKey).second, 1u);
}

TEST(MemoryKeystore, BatchPushFixedItemsValidatesBeforeWriting) {
  struct Case {
    std::vector<uint64_t> keys;
    ByteMatrix values;
    std::string logged;
    std::string thrown;
  };
  const std::vector<Case> cases = {
      {{}, Rows(0, 8, 0), "No keys provided for batch insertion",
       "No keys provided for batch insertion"},
      {{1, 2, 3}, Rows(2, 8, 7), "Mismatch between number of keys (3) and batch size (2)",
       "Mismatch between number of keys and batch size"},
      {{1, 2}, Rows(2, 4, 7), "Amount of data (8) must be divisible by the size of each value (16)",
       "Amount of data must be divisible by the size of each value"},
  };
  for (const Case& c : cases) {
    zorvex::LogCapture log;
    MemoryKeystore store("idx", 5, StoreRole::kData);
    try {
      store.BatchPushFixedItems(c.keys, c.values);
      ADD_FAILURE() << "accepted: " << c.thrown;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.thrown);
    }
    EXPECT_TRUE(log.Has("ERROR", c.logged)) << log.Text();
    EXPECT_EQ(store.CountItems(), 0u);
  }
}

TEST(MemoryKeystore, FixedBatchesRoundTripWithZeroRowsForAbsentKeys) {
  zorvex::LogCapture log;
  MemoryKeystore store("idx", 5, StoreRole::kIndex);
  ByteMatrix never_written = store.BatchGetItems({1, 2, 3});
  EXPECT_EQ(never_written.rows, 3u);
  EXPECT_EQ(never_written.row_length, 8u);
  EXPECT_EQ(never_written.data, Bytes(24, 0));
  EXPECT_TRUE(log.Has("WARNING", "Index not found in MemoryKeystore. Returning default values."));

  ByteMatrix values = Rows(3, 8, 0);
  for (uint64_t i = 0; i < values.data.size(); ++i) values.data[i] = static_cast<uint8_t>(i);
  store.BatchPushFixedItems({10, 11, 10}, values);  // key 10 keeps its last row
  ByteMatrix got = store.BatchGetItems({11, 99, 10});
  ASSERT_EQ(got.rows, 3u);
  EXPECT_EQ(Bytes(got.Row(0), got.Row(0) + 8), Bytes(values.Row(1), values.Row(1) + 8));
  EXPECT_EQ(Bytes(got.Row(1), got.Row(1) + 8), Bytes(8, 0));
  EXPECT_EQ(Bytes(got.Row(2), got.Row(2) + 8), Bytes(values.Row(2), values.Row(2) + 8));

  ByteMatrix none = store.BatchGetItems({});
  EXPECT_EQ(none.rows, 0u);
  EXPECT_EQ(none.row_length, 0u);
  EXPECT_TRUE(log.Has("WARNING", "No keys provided for batch retrieval"));
}

TEST(MemoryKeystore, BatchGetItemsRejectsValuesOfAnotherSize) {
  zorvex::LogCapture log;
  MemoryKeystore store("idx", 5, StoreRole::kIndex);
  store.PushItem(7, B("abc"));
  try {
    store.BatchGetItems({7});
    ADD_FAILURE() << "accepted a 3-byte value";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Exception in BatchGetItems: Key 7 has unexpected value size: 3 (expected 8)");
  }
  EXPECT_TRUE(log.Has("ERROR", "Key 7 has unexpected value size: 3 (expected 8)"));
  // The store stays usable, and a new fixed size makes the value readable.
  store.SetKeySize(3);
  EXPECT_EQ(store.BatchGetItems({7}).data, B("abc"));
}

TEST(MemoryKeystore, VariableBatchesSkipEmptyValues) {
  zorvex::LogCapture log;
  MemoryKeystore store("idx", 5, StoreRole::kData);
  store.BatchPushItems({1, 2, 1}, {B("one"), B("two"), B("uno")});
  store.BatchPushItems({2, 3}, {Bytes(), Bytes()});  // neither overwrites nor stores
  EXPECT_EQ(store.BatchGetVariable({3, 2, 1}), (std::vector<Bytes>{Bytes(), B("two"), B("uno")}));
  EXPECT_EQ(store.CountItems(), 2u);
  EXPECT_TRUE(store.BatchGetVariable({}).empty());

  EXPECT_THROW(store.BatchPushItems({}, {}), std::invalid_argument);
  try {
    store.BatchPushItems({1, 2}, {B("x")});
    ADD_FAILURE() << "accepted mismatched counts";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Mismatch between number of keys and batch size");
  }
  EXPECT_EQ(store.GetItem(1), B("uno"));
}

TEST(MemoryKeystore, IndexEntryComesAndGoesWithItsKeys) {
  zorvex::LogCapture log;
  MemoryKeystore store("idx", 5, StoreRole::kItems);
  EXPECT_EQ(store.CountItems(), 0u);  // creates the (empty) index entry
  EXPECT_EQ(store.GetItem(1), Bytes());
  EXPECT_TRUE(log.Has("WARNING", "Key not found in MemoryKeystore for index"));

  store.PushItem(1, B("a"));
  store.PushItem(2, B("b"));
  std::vector<uint64_t> keys = store.GetAllKeys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<uint64_t>{1, 2}));

  store.DeleteItem(2);
  store.DeleteItem(2);  // absent keys are ignored
  store.BatchDeleteItems({1, 3});
  log.Clear();
  EXPECT_EQ(store.GetItem(1), Bytes());
  EXPECT_TRUE(log.Has("WARNING", "Index name not found in MemoryKeystore")) << log.Text();
  EXPECT_TRUE(store.GetAllKeys().empty());

  store.BatchDeleteItems({1});
  EXPECT_TRUE(log.Has("WARNING", "Index name for hashed_index_name_ does not exist."));
  store.DeleteIndex();
  EXPECT_TRUE(log.Has("WARNING", "Cannot delete index. Index does not exist."));
}

TEST(MemoryKeystore, StoresAreIsolatedAndDeleteIndexEmptiesOne) {
  MemoryKeystore a("idx", 5, StoreRole::kData);
  MemoryKeystore b("idx", 5, StoreRole::kData);
  a.PushItem(1, B("a"));
  EXPECT_EQ(b.GetItem(1), Bytes());
  EXPECT_EQ(b.CountItems(), 0u);
  a.DeleteIndex();
  EXPECT_EQ(a.CountItems(), 0u);
  EXPECT_EQ(a.GetItem(1), Bytes());
}

TEST(MemoryKeystore, KeepsNoConfigurationItems) {
  MemoryKeystore store("idx", 5, StoreRole::kConfig);
  store.PushConfigItem("idx.cei", B("config"));
  EXPECT_FALSE(store.ConfigItemExists("idx.cei"));
  try {
    store.LoadConfigItem("idx.cei");
    ADD_FAILURE() << "loaded a configuration item";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "MemoryKeystore does not support PushConfigItem and LoadConfigItem yet");
  }
  EXPECT_EQ(store.CountItems(), 0u);
}

}  // namespace
}  // namespace zorvex::internal::backing_store
