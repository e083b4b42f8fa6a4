/*
 * Tests item retrieval and deletion on a TestIndex filled by AddItems. The cases cover field
 * selection and request order, what deletion leaves in place, full scans, scans of items missing
 * from a known set, refusal of another item's contents, and scans over keys whose records were
 * deleted after they were listed.
 */
#include "core/item_retrieval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/add_items.h"
#include "core/bound_value.h"
#include "core/item_scan.h"
#include "core/list_query.h"
#include "core/testing/test_index.h"
#include "crypto/hashing.h"

namespace zorvex::internal {
namespace {

TEST(RetrieveItems, ReturnsStoredItemsInRequestOrderWithSelectedFields) {
  TestIndex index;
  AddItems(index.core(), MakeBatch({"a", "b", "c"}, {}, 1, true, 8));

  struct Case {
    std::vector<ItemField> fields;
    bool payload, metadata, contents;
  } cases[] = {
      {{}, true, true, true},
      {{ItemField::kContents}, false, false, true},
      {{ItemField::kVector}, true, false, false},
      {{ItemField::kMetadata, ItemField::kVector}, true, true, false},
  };
  // An empty field list fills all three fields. Otherwise only the listed fields are filled, in
  // whatever order they are listed.
  for (const Case& c : cases) {
    const std::vector<RetrievedItem> items =
        RetrieveItems(index.core(), {"b", "missing", "a"}, c.fields);
    // "missing" is not stored, so only b and a come back, in request order.
    ASSERT_EQ(items.size(), 2u);
    for (const auto& [item, id] : {std::pair{items[0], "b"}, std::pair{items[1], "a"}}) {
      EXPECT_EQ(item.id, id);
      EXPECT_EQ(item.payload, c.payload ? PayloadOf(id, 1, 8) : Bytes());
      EXPECT_EQ(item.metadata, c.metadata ? MetadataOf(id, 1) : "");
      EXPECT_EQ(item.contents, c.contents ? ContentsOf(id, 1) : Bytes());
    }
  }
  EXPECT_TRUE(index.log().Has("INFO", "Retrieving 3 items"));
}

TEST(DeleteItems, RemovesRecordAndContentsButNotListEntries) {
  TestIndex index;
  IndexCore& core = index.core();
  AddItems(core, MakeBatch({"a", "b"}, {}, 1, true, 8));
  // An id that was never stored and an empty list are both accepted without error.
  DeleteItems(core, {"a", "never-stored"});
  DeleteItems(core, {});

  EXPECT_TRUE(RetrieveItems(core, {"a"}, {}).empty());
  EXPECT_EQ(RetrieveItems(core, {"b"}, {}).size(), 1u);
  // Only b's contents remain in the contents store.
  EXPECT_EQ(core.items_store().CountItems(), 1u);
  core.LoadCounterMap();
  EXPECT_EQ(core.counter_map()[0], 2u);  // positions are never handed back

  const ListItems list = QueryLists(core, {0});
  // The entry for a is still in list 0 but is skipped because its record is gone, so offsets {0,
  // 1} bound a single item.
  EXPECT_EQ(list.ids, std::vector<std::string>{"b"});
  EXPECT_EQ(list.list_offsets, (std::vector<uint64_t>{0, 1}));
}

TEST(RetrieveAllItems, ScansEveryItemIntoAResultTheCallerOwns) {
  TestIndex empty;
  EXPECT_TRUE(RetrieveAllItems(empty.core()).ids.empty());
  EXPECT_TRUE(empty.log().Has("WARNING", "No embeddings found in data backing store"));

  // The payload size is 12 with three lists; b goes to list 0, and a and c go to list 2.
  TestIndex index({/*payload_size=*/12, 0, /*lists=*/3});
  AddItems(index.core(), MakeBatch({"a", "b", "c"}, {2, 0, 2}, 1, false, 12));
  const ItemScan scan = RetrieveAllItems(index.core());
  ASSERT_EQ(scan.ids.size(), 3u);
  ASSERT_EQ(scan.payloads.row_length, 12u);  // inferred from the records
  // The scan order is not fixed, so each row is checked against its own id.
  for (size_t i = 0; i < scan.ids.size(); ++i) {
    const std::string& id = scan.ids[i];
    EXPECT_EQ(scan.list_numbers[i], id == "b" ? 0u : 2u);
    EXPECT_EQ(Bytes(scan.payloads.Row(i), scan.payloads.Row(i) + 12), PayloadOf(id, 1, 12));
    EXPECT_EQ(scan.metadata[i], MetadataOf(id, 1));
  }

  // Scans on other threads, at the same time, each get their own result.
  size_t other_count = 0;
  // The thread joins before the checks run, and the first scan must still hold its 3 items after
  // the other index was scanned.
  std::thread([&] {
    TestIndex other;
    AddItems(other.core(), MakeBatch({"x"}, {}, 1, false, 8));
    other_count = RetrieveAllItems(other.core()).ids.size();
  }).join();
  EXPECT_EQ(other_count, 1u);
  EXPECT_EQ(scan.ids.size(), 3u);
}

TEST(RetrieveItemsMissingFrom, ReadsBackExactlyTheOtherStoredItems) {
  TestIndex index({/*payload_size=*/8, 0, /*lists=*/2});
  const std::vector<std::string> ids = NumberedIds("item-", 7);
  AddItems(index.core(), MakeBatch(ids, {}, 1, false, 8));
  // "gone" was never stored and has no effect, so the result is the three stored ids that are not
  // listed.
  const std::vector<std::string> known = {"item-0", "item-2", "item-3", "item-6", "gone"};
  ItemScan missing = RetrieveItemsMissingFrom(index.core(), known);
  std::vector<std::string> got = missing.ids;
  // The ids are sorted because the scan order is not fixed.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"item-1", "item-4", "item-5"}));
  ASSERT_EQ(missing.payloads.rows, 3u);
  for (size_t i = 0; i < missing.ids.size(); ++i) {
    EXPECT_EQ(Bytes(missing.payloads.Row(i), missing.payloads.Row(i) + 8),
              PayloadOf(missing.ids[i], 1, 8));
    EXPECT_EQ(missing.metadata[i], MetadataOf(missing.ids[i], 1));
  }
  // When every stored id is known, nothing is missing.
  EXPECT_TRUE(RetrieveItemsMissingFrom(index.core(), ids).ids.empty());
}

// Contents carry their key: a store that answers one item's contents key with
// another item's valid ciphertext is caught, not believed.
TEST(RetrieveItems, SwappedContentsAreRefused) {
  TestIndex index;
  IndexCore& core = index.core();
  AddItems(core, MakeBatch({"a", "b"}, {}, 1, true, 8));
  const std::vector<uint64_t> keys = HashItemIds({"a", "b"}, core.content_key());
  const Bytes b_contents = core.items_store().GetItem(keys[1]);
  // Stores b's contents ciphertext under a's contents key.
  core.items_store().PushItem(keys[0], b_contents);
  // When contents are not requested, the contents store is never read, so the swap goes unnoticed.
  EXPECT_EQ(RetrieveItems(core, {"a"}, {ItemField::kVector}).size(), 1u);
  try {
    RetrieveItems(core, {"a"}, {ItemField::kContents});
    ADD_FAILURE() << "another item's contents were believed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kBoundValueMismatch);
  }
}

// A record deleted between a listing of the keys and their reading is no item:
// scans never hand out blank ids or zero vectors.
TEST(RetrieveItems, ScansLeaveOutRecordsDeletedSinceTheListing) {
  TestIndex index;
  IndexCore& core = index.core();
  AddItems(core, MakeBatch({"a", "b", "c"}, {}, 1, false, 8));
  // The keys are taken before b is deleted, so one listed key now has no record.
  const std::vector<uint64_t> listed = core.data_store().GetAllKeys();
  DeleteItems(core, {"b"});
  const ItemScan scan = RetrieveItemsByKeys(core, listed);
  std::vector<std::string> ids = scan.ids;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
  // No blank row is kept for b.
  EXPECT_EQ(scan.payloads.rows, 2u);
}

}  // namespace
}  // namespace zorvex::internal
