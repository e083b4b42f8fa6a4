/*
 * Exercises upsert against the fixture's in-memory test database, checking both the exceptions and
 * what the database holds afterwards. Refused input must fail with an exact invalid_argument
 * message, log it at ERROR, and leave stored values and configuration untouched. Further cases
 * cover the dimension, duplicate ids within one call, and the million-item edition limit, which
 * counts stored records rather than list entries. The first upsert fixes the dimension for every
 * object on the index, and the dimension must fit in 32 bits. The last test breaks each write of
 * an upsert in turn and checks that items stored before stay whole and findable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "core/counter_map.h"
#include "core/sealed_record.h"
#include "crypto/hashing.h"
#include "index/testing/index_fixture.h"

namespace zorvex::testing {
namespace {

using internal::Bytes;

class UpsertTest : public IndexTest {};

// Nested(2) is "[[]]"; Nested(300) is 300 levels deep, past the 256 levels that the
// refused-metadata case expects.
std::string Nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST_F(UpsertTest, BadInputIsRefusedClearlyAndWritesNothing) {
  auto index = Create(3);
  // This item is stored first; after all the cases, the index must still hold only it.
  const Items kept = RandomItems(1, 3, 1, "keep-");
  Upsert(*index, kept);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();

  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<float> vectors;
    uint64_t dimension;
    std::vector<Bytes> contents;
    std::vector<std::string> metadata;
    std::string message;  // the whole message, or its beginning when it ends with ": "
  };
  const std::vector<float> two(6, 0.5f);
  const std::vector<Case> cases = {
      {"2 ids, 3 vectors", {"a", "b"}, std::vector<float>(9, 0.5f), 3, {}, {},
       "Mismatch between the number of vectors and IDs."},
      {"nothing", {}, {}, 3, {}, {}, "Vectors and IDs cannot be empty."},
      {"wider", {"a", "b"}, std::vector<float>(8, 0.5f), 4, {}, {},
       "The dimension of the vectors provided (4) doesn't match the index configuration (3)."},
      {"no dimension", {"a", "b"}, {}, 0, {}, {}, "Vectors cannot have dimension 0."},
      {"contents for one of two", {"a", "b"}, two, 3, {Bytes{1}}, {},
       "Mismatch between the number of vectors and items."},
      {"metadata for one of two", {"a", "b"}, two, 3, {}, {"{}"},
       "Mismatch between the number of vectors and metadata."},
      {"empty id", {"a", ""}, two, 3, {}, {},
       "Item IDs cannot be empty strings (the ID at index 1 is empty)."},
      {"NaN", {"a", "b"}, {0, 0, 0, 1, nan, 1}, 3, {}, {},
       "The vector at index 1 contains a NaN or infinite value."},
      {"-inf", {"a", "b"}, {-inf, 0, 0, 1, 1, 1}, 3, {}, {},
       "The vector at index 0 contains a NaN or infinite value."},
      {"malformed metadata", {"a", "b"}, two, 3, {}, {"{}", "{bad"},
       "The metadata at index 1 is not valid JSON: "},
      {"blank metadata", {"a", "b"}, two, 3, {}, {"  ", "{}"},
       "The metadata at index 0 is not valid JSON: "},
      {"overflowing number", {"a", "b"}, two, 3, {}, {"{}", R"({"x": 1e400})"},
       "The metadata at index 1 is not valid JSON: "},
      {"metadata nested too deeply", {"a", "b"}, two, 3, {}, {Nested(300), "{}"},
       "The metadata at index 0 is not valid JSON: nested more than 256 levels deep"},
  };
  // These are snapshots of the raw database, compared after each case to show that a refusal wrote
  // neither values nor configuration.
  const auto values_before = stores_.db().values;
  const auto config_before = stores_.db().config_items;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    ::testing::internal::CaptureStderr();
    try {
      // Rows follow from the floats: "2 ids, 3 vectors" gives 9 / 3 = 3 rows against 2 ids, and
      // "wider" gives 8 / 4 = 2 rows of 4. With dimension 0 the row count is taken from the ids,
      // so the first check to refuse that case is the dimension one.
      const uint64_t rows = c.dimension == 0 ? c.ids.size() : c.vectors.size() / c.dimension;
      index->Upsert(c.ids, internal::EmbeddingMatrix{rows, c.dimension, c.vectors.data()},
                    c.contents, c.metadata);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      const std::string message = e.what();
      // Cases ending in a space give only the start of the message, since the JSON problem text
      // after it is not pinned down; rfind(prefix, 0) == 0 tests for that start.
      if (c.message.back() == ' ') {
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
      } else {
        EXPECT_EQ(message, c.message);
      }
      EXPECT_TRUE(log_.Has("ERROR", message));
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(stores_.db().values == values_before) << "something was written";
    EXPECT_TRUE(stores_.db().config_items == config_before) << "the configuration was written";
  }
  EXPECT_EQ(index->GetNumVectors(), 1u);
}

// The contents list has one entry for two ids, so the call is refused. The dimension must still be
// 0 in the object, in the stored configuration and for a fresh load, so the argument check runs
// before the dimension is fixed.
TEST_F(UpsertTest, AnIndexWithoutDimensionStoresNothingForARefusedFirstUpsert) {
  auto index = Create(0);
  const auto config_before = stores_.db().config_items;
  const std::vector<float> two(6, 0.5f);
  EXPECT_THROW(index->Upsert({"a", "b"}, {2, 3, two.data()}, {Bytes{1}}, {}),
               std::invalid_argument);
  EXPECT_EQ(index->Dimension(), 0u);
  EXPECT_EQ(stores_.db().config_items, config_before);
  EXPECT_EQ(Load()->Dimension(), 0u);
}

// The stored configuration keeps the dimension in 32 bits: a wider one is
// refused when the index is created, or by the first upsert, before anything
// is read or stored.
TEST_F(UpsertTest, DimensionsAbove32BitsAreRefusedBeforeAnythingIsStored) {
  // 4294967295 is 2^32 - 1, the largest value that 32 bits hold.
  const char* stored = "A dimension above 4294967295 cannot be stored";
  try {
    Create(uint64_t{1} << 32);
    ADD_FAILURE() << "an index of 2^32 dimensions was created";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), stored);
  }
  EXPECT_TRUE(stores_.db().config_items.empty()) << "the refused index left configuration";

  auto index = Create(0);
  const auto config_before = stores_.db().config_items;
  const float one = 1.0f;  // never read: the dimension is refused first
  try {
    // This is one vector of 2^32 dimensions over a single float; the dimension check refuses it
    // before any float past the first would be read.
    index->Upsert({"a"}, internal::EmbeddingMatrix{1, uint64_t{1} << 32, &one}, {}, {});
    ADD_FAILURE() << "vectors of 2^32 dimensions were accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Vectors cannot have more than 4294967295 dimensions.");
  }
  EXPECT_EQ(index->Dimension(), 0u);
  EXPECT_EQ(stores_.db().config_items, config_before);
  EXPECT_TRUE(stores_.db().values.empty());
}

// The first upsert of 3-dimensional vectors fixes the dimension and a payload of 3 * 4 = 12 bytes
// per vector; second was loaded while the dimension was still 0.
TEST_F(UpsertTest, FirstUpsertFixesTheDimensionForEveryObject) {
  auto first = Create(0);
  auto second = Load();  // opened while the index has no dimension yet

  Upsert(*first, RandomItems(2, 3, 1));
  EXPECT_TRUE(log_.Has("INFO", "Auto-detecting vector dimension: 3"));
  EXPECT_TRUE(log_.Has("INFO", "Updated payload size to: 12"));
  EXPECT_EQ(first->Dimension(), 3u);
  EXPECT_EQ(Load()->Dimension(), 3u);
  try {
    Upsert(*first, RandomItems(1, 4, 2));
    ADD_FAILURE() << "a second dimension was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "The dimension of the vectors provided (4) doesn't match the index "
                 "configuration (3).");
  }
  // The other object adopts the stored dimension instead of fixing its own.
  EXPECT_THROW(Upsert(*second, RandomItems(1, 4, 3, "other-")), std::invalid_argument);
  EXPECT_EQ(Load()->Dimension(), 3u);
  // Once it has adopted 3, second accepts 3-dimensional vectors and sees the items that first
  // stored.
  Upsert(*second, RandomItems(1, 3, 4, "other-"));
  EXPECT_EQ(second->Dimension(), 3u);
  EXPECT_EQ(second->Get({"other-0", "item-1"}, {}).size(), 2u);
}

// "a" appears twice, and both entries are stored, so the count is 3. Get returns a's last vector
// {3, 3}, and a query with {3, 3} lists a only once, before b at {2, 2}.
TEST_F(UpsertTest, DuplicateIdsWarnAndTheLastOneStays) {
  auto index = Create(2);
  const std::vector<float> vectors = {1, 1, 2, 2, 3, 3};
  index->Upsert({"a", "b", "a"}, {3, 2, vectors.data()}, {}, {});
  EXPECT_TRUE(log_.Has("WARNING", "Warning: Duplicate IDs detected. Skipping duplicate IDs."));
  EXPECT_EQ(index->GetNumVectors(), 3u) << "both entries are stored";
  const auto got = index->Get({"a"}, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].vector, (std::vector<float>{3, 3}));
  const auto results = index->Query({1, 2, vectors.data() + 4}, Probing(10, 0));
  EXPECT_EQ(RowIds(results, 0), (std::vector<std::string>{"a", "b"}));
}

// Writes a counter map holding `entries` straight into the index store.
void StoreCounterMap(const std::shared_ptr<store::TestDatabase>& db, uint32_t entries) {
  // The seed comes from an HMAC of the name "idx" under the test key, and the pushed map is sealed
  // with that same key.
  const uint64_t seed = internal::DigestWord(internal::HmacSha3(TestIndexKey(), "idx"));
  store::TestKeystore index_store(db, "idx", seed, store::StoreRole::kIndex);
  Bytes counters(4);
  internal::StoreLittleEndian<uint32_t>(entries, counters.data());
  const uint64_t version = index_store.GetMap(internal::kMapKey, internal::kMapVersionKey).second;
  ASSERT_TRUE(index_store.PushMap(internal::kMapKey,
                                  internal::SealBytes(counters, TestIndexKey()),
                                  internal::kMapVersionKey, version));
}

// Stores `count` placeholder records, under keys no item id hashes to in practice.
void StoreRecords(const std::shared_ptr<store::TestDatabase>& db, uint64_t count) {
  const uint64_t seed = internal::DigestWord(internal::HmacSha3(TestIndexKey(), "idx"));
  store::TestKeystore data_store(db, "idx", seed, store::StoreRole::kData);
  // Records go in batches of 100000 keys: for 999999 that is nine full batches and a last one of
  // 99999, covering keys 0 to 999998.
  for (uint64_t begin = 0; begin < count; begin += 100000) {
    std::vector<uint64_t> keys;
    for (uint64_t key = begin; key < std::min(count, begin + 100000); ++key) keys.push_back(key);
    data_store.BatchPushItems(keys, std::vector<Bytes>(keys.size(), Bytes{1}));
  }
}

// With both the map and the data store at 999999, two more items give 1000001 on both counts and
// are refused. One item gives exactly 1000000, which is allowed, and a further one is refused
// again.
TEST_F(UpsertTest, TheEditionHoldsAMillionItems) {
  auto index = Create(2);
  StoreCounterMap(stores_.shared_db(), 999999);
  StoreRecords(stores_.shared_db(), 999999);
  const Items two = RandomItems(2, 2, 5);
  const auto values_before = stores_.db().values;
  try {
    Upsert(*index, two);
    ADD_FAILURE() << "went past the limit";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Upserting 2 items would exceed the Lite edition limit of 1000000 items.");
  }
  EXPECT_TRUE(stores_.db().values == values_before) << "something was written";
  Upsert(*index, two.Slice(0, 1));
  EXPECT_EQ(index->GetNumVectors(), 1000000u);
  EXPECT_THROW(Upsert(*index, two.Slice(1, 2)), std::invalid_argument);
}

// Entries of deleted or rewritten items are no items: they do not count.
TEST_F(UpsertTest, DeadEntriesDoNotCountTowardTheEditionLimit) {
  auto index = Create(2);
  StoreCounterMap(stores_.shared_db(), 999999);
  const Items two = RandomItems(2, 2, 5);
  Upsert(*index, two);
  EXPECT_EQ(index->Get(two.ids, {}).size(), 2u);
}

// The six items get their own ids as contents. The loop breaks write k for k = 1, 2, and so on
// until the upsert goes through, and after each failed attempt it checks the earlier items.
TEST_F(UpsertTest, FailedUntrainedWriteReachesTheCallerAndLosesNothing) {
  auto index = Create(4);
  const Items before = RandomItems(6, 4, 6);
  std::vector<Bytes> contents;
  for (const std::string& id : before.ids) contents.push_back(Bytes(id.begin(), id.end()));
  index->Upsert(before.ids, before.View(), contents, before.metadata);
  // Two stored items written again (new vectors, no contents) and two new ones.
  Items again = RandomItems(4, 4, 7, "x-");
  again.ids = {"item-1", "item-4", "new-0", "new-1"};

  size_t failures = 0;
  for (size_t k = 1;; ++k) {
    SCOPED_TRACE("write " + std::to_string(k));
    stores_.FailWrite(k);
    log_.Clear();
    try {
      Upsert(*index, again);
      break;
    } catch (const std::runtime_error& e) {
      ++failures;
      const std::string message = e.what();
      // Each failure reaches the caller as a runtime_error with the ingest prefix, and the same
      // text is logged at CRITICAL.
      EXPECT_EQ(message.rfind("Error ingesting: injected failure of ", 0), 0u) << message;
      EXPECT_TRUE(log_.Has("CRITICAL", message));
    }
    stores_.FailWrite(0);
    // Every item stored before is still there, whole: old or new vector.
    const auto got = index->Get(before.ids, {});
    ASSERT_EQ(got.size(), before.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const std::vector<float> old_vector(before.Row(i), before.Row(i) + 4);
      const bool rewritten = got[i].id == "item-1" || got[i].id == "item-4";
      const std::vector<float> new_vector(again.Row(got[i].id == "item-1" ? 0 : 1),
                                          again.Row(got[i].id == "item-1" ? 0 : 1) + 4);
      EXPECT_TRUE(got[i].vector == old_vector || (rewritten && got[i].vector == new_vector))
          << got[i].id;
    }
    // When querying with each stored vector, every earlier id must appear exactly once per result
    // row, neither lost nor listed twice through old and new entries.
    const auto all = index->Query(before.View(), Probing(100, 0));
    for (size_t q = 0; q < before.size(); ++q) {
      const auto ids = RowIds(all, q);
      for (const std::string& id : before.ids) {
        EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1) << id;
      }
    }
  }
  stores_.FailWrite(0);
  EXPECT_GE(failures, 3u) << "list entries, records and contents are separate writes";
  EXPECT_EQ(index->Get({"new-0", "new-1"}, {}).size(), 2u);
}

}  // namespace
}  // namespace zorvex::testing
