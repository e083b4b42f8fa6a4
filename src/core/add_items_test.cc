#include "core/add_items.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "core/item_retrieval.h"
#include "core/item_scan.h"
#include "core/testing/test_index.h"

namespace zorvex::internal {
namespace {

using backing_store::StoreRole;

// The version (1 or 2) an item was read back at, checking that its record and
// contents agree with it; -1 when they belong to different writes.
int VersionOf(const RetrievedItem& item, uint64_t payload_size) {
  for (int version : {1, 2}) {
    if (item.payload == PayloadOf(item.id, version, payload_size) &&
        item.metadata == MetadataOf(item.id, version)) {
      return version;
    }
  }
  return -1;
}

TEST(AddItems, UpsertAgainReplacesRecordAndContents) {
  TestIndex index;
  IndexCore& core = index.core();
  AddItems(core, MakeBatch({"a", "b"}, {}, 1, true, 8));
  AddItems(core, MakeBatch({"a"}, {}, 2, true, 8));

  std::vector<RetrievedItem> items = RetrieveItems(core, {"a", "b"}, {});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(VersionOf(items[0], 8), 2);
  EXPECT_EQ(items[0].contents, ContentsOf("a", 2));
  EXPECT_EQ(VersionOf(items[1], 8), 1);
  EXPECT_EQ(items[1].contents, ContentsOf("b", 1));
  // The old list entry stays: 3 entries plus the counter map and its version.
  EXPECT_EQ(core.index_store().CountItems(), 5u);

  // Upserted again without contents, the item has none any more.
  AddItems(core, MakeBatch({"a"}, {}, 1, false, 8));
  items = RetrieveItems(core, {"a", "b"}, {});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(VersionOf(items[0], 8), 1);
  EXPECT_TRUE(items[0].contents.empty());
  EXPECT_EQ(items[1].contents, ContentsOf("b", 1));
  EXPECT_EQ(core.items_store().CountItems(), 1u);
}

TEST(AddItems, WritesInRoundsOf10000) {
  TestIndex index;
  const std::vector<std::string> ids = NumberedIds("item-", 25000);
  AddItems(index.core(), MakeBatch(ids, {}, 1, false, 8));

  std::vector<size_t> record_rounds, entry_rounds;
  for (const auto& write : index.writes().writes) {
    if (write.operation != "BatchPushItems") continue;
    if (write.role == StoreRole::kData) record_rounds.push_back(write.keys);
    if (write.role == StoreRole::kIndex) entry_rounds.push_back(write.keys);
  }
  EXPECT_EQ(record_rounds, (std::vector<size_t>{10000, 10000, 5000}));
  EXPECT_EQ(entry_rounds, record_rounds);
  EXPECT_EQ(RetrieveAllItems(index.core()).ids.size(), 25000u);
}

// Breaks an upsert of existing items a and b and new item d at each of its
// writes in turn: every item stored before stays readable, an old record
// always with its old contents.
TEST(AddItems, FailedUpsertLosesNoStoredItem) {
  for (bool new_contents : {false, true}) {
    for (size_t fail_at = 1;; ++fail_at) {
      SCOPED_TRACE("contents " + std::to_string(new_contents) + ", write " +
                   std::to_string(fail_at));
      TestIndex index;
      IndexCore& core = index.core();
      AddItems(core, MakeBatch({"a", "b", "c"}, {}, 1, true, 8));
      index.writes().fail_at = index.writes().next() + fail_at - 1;
      bool failed = false;
      try {
        AddItems(core, MakeBatch({"a", "b", "d"}, {}, 2, new_contents, 8));
      } catch (const std::runtime_error& e) {
        failed = true;
        EXPECT_EQ(std::string(e.what()).rfind("injected failure", 0), 0u) << e.what();
      }

      const std::vector<RetrievedItem> items = RetrieveItems(core, {"a", "b", "c"}, {});
      ASSERT_EQ(items.size(), 3u);
      for (const RetrievedItem& item : items) {
        const int version = VersionOf(item, 8);
        ASSERT_NE(version, -1) << item.id;
        if (version == 1) {
          EXPECT_EQ(item.contents, ContentsOf(item.id, 1)) << item.id;
        } else if (failed) {
          // The new record has its old contents (not yet replaced or removed) or its new
          // ones (a later step, the list entries, failed).
          EXPECT_TRUE(item.contents == ContentsOf(item.id, 1) ||
                      item.contents == (new_contents ? ContentsOf(item.id, 2) : Bytes()))
              << item.id;
        } else if (new_contents) {
          EXPECT_EQ(item.contents, ContentsOf(item.id, 2)) << item.id;
        } else {
          EXPECT_TRUE(item.contents.empty()) << item.id;
        }
      }
      if (!failed) {
        // Past the last write: the upsert went through.
        EXPECT_EQ(VersionOf(items[0], 8), 2);
        EXPECT_EQ(RetrieveItems(core, {"d"}, {}).size(), 1u);
        EXPECT_GT(fail_at, 2u);
        break;
      }
    }
  }
}

TEST(AddItems, RefusesBadBatchesBeforeReservingAnything) {
  struct Case {
    std::function<void(ItemBatch&)> spoil;
    std::string message;
  } cases[] = {
      {[](ItemBatch& b) { b.list_numbers.pop_back(); },
       "Mismatch between size of input tokens and item IDs"},
      {[](ItemBatch& b) { b.payloads = ByteMatrix(1, 8); },
       "Mismatch between size of payload tokens and item IDs"},
      {[](ItemBatch& b) { b.payloads = ByteMatrix(2, 4); },
       "Payload column size does not match expected payload size"},
      {[](ItemBatch& b) { b.payloads = ByteMatrix(2, 0); },
       "Payload column size does not match expected payload size"},
      {[](ItemBatch& b) { b.contents.resize(1); },
       "Mismatch between size of contents and item IDs"},
      {[](ItemBatch& b) { b.metadata.resize(3); },
       "Mismatch between size of metadata and item IDs"},
  };
  for (const Case& c : cases) {
    TestIndex index;
    ItemBatch batch = MakeBatch({"a", "b"}, {}, 1, true, 8);
    c.spoil(batch);
    try {
      AddItems(index.core(), batch);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_TRUE(index.writes().writes.empty()) << c.message;
    EXPECT_EQ(index.core().index_store().CountItems(), 0u) << c.message;  // no counter map
  }
}

TEST(AddItems, ItemsWithoutPayloadMetadataOrContents) {
  TestIndex index({/*payload_size=*/0});
  ItemBatch batch;
  batch.ids = {"x", "y"};
  batch.list_numbers = {0, 0};
  batch.contents = {{}, {7}};  // empty contents are stored too, as a bare 28-byte record
  AddItems(index.core(), batch);
  EXPECT_TRUE(index.log().Has("WARNING", "No token payload provided, using empty payload"));
  EXPECT_EQ(index.core().items_store().CountItems(), 2u);
  const std::vector<RetrievedItem> items = RetrieveItems(index.core(), {"x", "y"}, {});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "x");
  EXPECT_TRUE(items[0].contents.empty());
  EXPECT_EQ(items[1].contents, Bytes{7});
  EXPECT_TRUE(items[1].payload.empty());
  EXPECT_TRUE(items[1].metadata.empty());
}

}  // namespace
}  // namespace zorvex::internal
