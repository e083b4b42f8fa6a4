// What only the memory store shows: its log lines, its index entry, its
// refusal of wrongly sized values and of configuration items. The contract it
// shares with every store is in store_contract_test.cc.
#include "backing_store/memory_keystore.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "backing_store/testing/store_contract.h"
#include "base/testing/log_capture.h"

namespace zorvex::internal::backing_store {
namespace {

constexpr uint64_t kMapKey = ~uint64_t{0};
constexpr uint64_t kVersionKey = 42;

TEST(MemoryKeystore, PushMapKeepsAnEightByteVersionAndLogsMismatches) {
  zorvex::LogCapture log;
  MemoryKeystore store("idx", 100, StoreRole::kIndex);
  EXPECT_TRUE(store.PushMap(kMapKey, B("first"), kVersionKey, 0));
  EXPECT_EQ(store.GetItem(kVersionKey), EncodeMapVersion(1));
  EXPECT_FALSE(store.PushMap(kMapKey, B("second"), kVersionKey, 0));
  EXPECT_TRUE(log.Has("WARNING", "Version mismatch: expected 0, got 1"));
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

TEST(MemoryKeystore, ReadsOfANeverWrittenStoreSayItHasNoEntry) {
  zorvex::LogCapture log;
  MemoryKeystore store("idx", 5, StoreRole::kIndex);
  EXPECT_EQ(store.BatchGetItems({1, 2, 3}).data, Bytes(24, 0));
  EXPECT_TRUE(log.Has("WARNING", "Index not found in MemoryKeystore. Returning default values."));
  EXPECT_EQ(store.BatchGetVariable({1, 2}), std::vector<Bytes>(2));
  EXPECT_TRUE(log.Has("WARNING",
                      "Index not found in MemoryKeystore. Returning default empty vectors."));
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

TEST(MemoryKeystore, RefusedFixedBatchesLogTheirSizes) {
  zorvex::LogCapture log;
  MemoryKeystore store("idx", 5, StoreRole::kData);
  EXPECT_THROW(store.BatchPushFixedItems({1, 2, 3}, ByteMatrix(2, 8)), std::invalid_argument);
  EXPECT_TRUE(log.Has("ERROR", "Mismatch between number of keys (3) and batch size (2)"));
  EXPECT_THROW(store.BatchPushFixedItems({1, 2}, ByteMatrix(2, 4)), std::invalid_argument);
  EXPECT_TRUE(
      log.Has("ERROR", "Amount of data (8) must be divisible by the size of each value (16)"));
}

TEST(MemoryKeystore, VariableBatchOfMismatchedCountsIsAnArgumentError) {
  zorvex::LogCapture log;
  MemoryKeystore store("idx", 5, StoreRole::kData);
  try {
    store.BatchPushItems({1, 2}, {B("x")});
    ADD_FAILURE() << "accepted mismatched counts";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Mismatch between number of keys and batch size");
  }
  EXPECT_TRUE(log.Has("ERROR", "Mismatch between number of keys and batch size"));
  EXPECT_EQ(store.CountItems(), 0u);
}

TEST(MemoryKeystore, IndexEntryComesAndGoesWithItsKeys) {
  zorvex::LogCapture log;
  MemoryKeystore store("idx", 5, StoreRole::kItems);
  EXPECT_EQ(store.CountItems(), 0u);  // creates the (empty) index entry
  EXPECT_EQ(store.GetItem(1), Bytes());
  EXPECT_TRUE(log.Has("WARNING", "Key not found in MemoryKeystore for index"));

  store.PushItem(1, B("a"));
  store.PushItem(2, B("b"));
  store.DeleteItem(2);
  store.BatchDeleteItems({1, 3});  // the last key takes the entry with it
  log.Clear();
  EXPECT_EQ(store.GetItem(1), Bytes());
  EXPECT_TRUE(log.Has("WARNING", "Index name not found in MemoryKeystore")) << log.Text();

  store.BatchDeleteItems({1});
  EXPECT_TRUE(log.Has("WARNING", "Index name for hashed_index_name_ does not exist."));
  store.DeleteIndex();
  EXPECT_TRUE(log.Has("WARNING", "Cannot delete index. Index does not exist."));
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
