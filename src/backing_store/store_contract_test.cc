// The contract every Keystore keeps, run over every store kind. Cases that
// only one kind shows stay in that kind's own test file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backing_store/memory_keystore.h"
#include "backing_store/sqlite_keystore.h"
#include "backing_store/testing/postgres_test_tables.h"
#include "backing_store/testing/redis_test_support.h"
#include "backing_store/testing/store_contract.h"
#include "base/testing/log_capture.h"
#include "base/testing/scratch_dir.h"

namespace zorvex::internal::backing_store {
namespace {

// The largest 64-bit key. EveryKeyOfTheRangeIsItsOwn also stores it as an ordinary item key, so a
// store must not reserve it for the map.
constexpr uint64_t kMapKey = ~uint64_t{0};
// Passed to GetMap and PushMap as the key under which a store keeps the map's version counter.
constexpr uint64_t kVersionKey = 42;

// The setup is ignored because a memory store's values belong to its object alone.
// AnotherObjectOfTheSameIdentitySeesWhatPersists relies on this when a second object starts empty.
std::unique_ptr<Keystore> MakeMemory(const StoreSetup&, const std::string& index_name,
                                     uint64_t seed, StoreRole role) {
  return std::make_unique<MemoryKeystore>(index_name, seed, role);
}

std::unique_ptr<Keystore> MakeSqlite(const StoreSetup& setup, const std::string& index_name,
                                     uint64_t seed, StoreRole role) {
  // Every SQLite store of one test shares stores.db in that test's scratch directory, with tables
  // named from the per-test table name.
  const zorvex::DBConfig location(zorvex::Location::SQLITE, setup.table_name,
                                  setup.scratch_dir + "/stores.db");
  return std::make_unique<SqliteKeystore>(location, index_name, seed, role);
}

// Configuration items have a table layout of their own, as a Client's config location does.
std::string PostgresTable(const StoreSetup& setup, StoreRole role) {
  // With table name "zv_contract_x", config stores use "zv_contract_x_config" and every other role
  // uses "zv_contract_x".
  return role == StoreRole::kConfig ? setup.table_name + "_config" : setup.table_name;
}

std::unique_ptr<Keystore> MakePostgres(const StoreSetup& setup, const std::string& index_name,
                                       uint64_t seed, StoreRole role) {
  // Without a DSN there is no server to test against. The null store then makes SetUp skip the
  // test.
  if (TestPostgresDsn() == nullptr) return nullptr;
  const zorvex::DBConfig location(zorvex::Location::POSTGRES, PostgresTable(setup, role),
                                  TestPostgresDsn());
  return std::make_unique<PostgresKeystore>(location, index_name, seed, role);
}

void DropPostgresTables(const StoreSetup& setup) {
  if (TestPostgresDsn() == nullptr) return;
  // Drops both tables so no test leaves rows on the shared server. IF EXISTS keeps the drop from
  // failing when a test never created one of them.
  PostgresConnection(TestPostgresDsn())
      .Exec("DROP TABLE IF EXISTS " + PostgresTable(setup, StoreRole::kData) + ", " +
            PostgresTable(setup, StoreRole::kConfig) + ";");
}

std::unique_ptr<Keystore> MakeRedis(const StoreSetup& setup, const std::string& index_name,
                                    uint64_t seed, StoreRole role) {
  // Without ZV_TEST_REDIS_HOST in the environment, Redis cases are skipped the same way through a
  // null store.
  if (std::getenv("ZV_TEST_REDIS_HOST") == nullptr) return nullptr;
  return std::make_unique<RedisKeystore>(zorvex::testing::TestRedisLocation(setup.table_name),
                                         index_name, seed, role);
}

// Each entry gives a display name, a factory, the traits that select kind-specific expectations,
// and an optional cleanup that TearDown runs. Only Redis sets counts_map to false, since its map
// lives outside what CountItems counts.
const StoreKind kStoreKinds[] = {
    {"Memory", MakeMemory, {/*persistent=*/false, /*keeps_config_items=*/false}, nullptr},
    {"Sqlite", MakeSqlite, {/*persistent=*/true, /*keeps_config_items=*/true}, nullptr},
    {"Postgres", MakePostgres, {/*persistent=*/true, /*keeps_config_items=*/true},
     DropPostgresTables},
    // The map and its version live in a hash of their own, beside the values.
    {"Redis", MakeRedis,
     {/*persistent=*/true, /*keeps_config_items=*/true, /*counts_map=*/false}, nullptr},
};

class StoreContract : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    // Each test gets a fresh scratch directory, a table name unique to it and a random seed base
    // with its low four bits cleared. Make adds small seeds such as 100 or 700 to that base.
    setup_ = {scratch_.path(), "zv_contract_" + scratch_.Tag(),
              std::mt19937_64(std::random_device{}())() & ~uint64_t{15}};
    // The default store is the data role of index "idx" at seed 100. Calling Make with these same
    // arguments reaches the same identity.
    store_ = Make("idx", 100, StoreRole::kData);
    if (store_ == nullptr) {
      // A null store means this kind's server is not configured, so the test body is skipped.
      GTEST_SKIP() << GetParam().name << " stores cannot run here: no test server configured";
    }
  }
  void TearDown() override {
    // The store object is destroyed before cleanup runs, so tables are dropped only after the
    // store is gone.
    store_.reset();
    if (GetParam().cleanup) GetParam().cleanup(setup_);
  }

  std::unique_ptr<Keystore> Make(const std::string& index_name, uint64_t seed, StoreRole role) {
    // Seeds are offsets from the per-test random base, so equal arguments within one test name one
    // identity, apart from other runs sharing the server.
    return GetParam().make(setup_, index_name, setup_.seed_base + seed, role);
  }
  const StoreTraits& traits() const { return GetParam().traits; }

  // Declared first, so it is built before the stores and destroyed after them, which lets it
  // capture everything they log.
  zorvex::LogCapture log_;
  zorvex::testing::ScratchDir scratch_;
  StoreSetup setup_;
  std::unique_ptr<Keystore> store_;
};

// The contract fixes no order for GetAllKeys, so comparisons sort both sides.
std::vector<uint64_t> Sorted(std::vector<uint64_t> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST_P(StoreContract, PushMapIsCompareAndSet) {
  Keystore& store = *store_;
  // An absent map reads as empty bytes with version 0.
  EXPECT_EQ(store.GetMap(kMapKey, kVersionKey), std::make_pair(Bytes(), uint64_t{0}));

  const uint64_t expected = 0;
  // Expecting version 0 on an absent map succeeds, and the version becomes 1.
  EXPECT_TRUE(store.PushMap(kMapKey, B("first"), kVersionKey, expected));
  EXPECT_EQ(store.GetMap(kMapKey, kVersionKey), std::make_pair(B("first"), uint64_t{1}));

  // Pushing again with the stale expectation 0 fails and leaves map and version unchanged. The
  // next check only confirms that the caller's value stays 0.
  EXPECT_FALSE(store.PushMap(kMapKey, B("second"), kVersionKey, expected));
  EXPECT_EQ(expected, 0u);
  EXPECT_EQ(store.GetMap(kMapKey, kVersionKey), std::make_pair(B("first"), uint64_t{1}));

  // Expecting the current version 1 succeeds and bumps the version to 2.
  EXPECT_TRUE(store.PushMap(kMapKey, B("second"), kVersionKey, 1));
  EXPECT_EQ(store.GetMap(kMapKey, kVersionKey), std::make_pair(B("second"), uint64_t{2}));
  EXPECT_FALSE(store.PushMap(kMapKey, B("third"), kVersionKey, 5));  // ahead is no match either
  EXPECT_EQ(store.GetMap(kMapKey, kVersionKey), std::make_pair(B("second"), uint64_t{2}));
}

TEST_P(StoreContract, BatchPushFixedItemsValidatesBeforeWriting) {
  struct Case {
    std::vector<uint64_t> keys;
    ByteMatrix values;
    std::string thrown;
  };
  // Each case breaks one rule: no keys at all, 3 keys against 2 rows, or 4-byte rows where the
  // store expects 8.
  const std::vector<Case> cases = {
      {{}, ByteMatrix(0, 8), "No keys provided for batch insertion"},
      {{1, 2, 3}, ByteMatrix(2, 8), "Mismatch between number of keys and batch size"},
      {{1, 2}, ByteMatrix(2, 4), "Amount of data must be divisible by the size of each value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thrown);
    log_.Clear();
    try {
      store_->BatchPushFixedItems(c.keys, c.values);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.thrown);
    }
    // Each store words the logged line its own way; each logs one.
    EXPECT_NE(log_.Text().find("][ERROR] "), std::string::npos) << log_.Text();
    // Nothing was written, so every check ran before any row reached storage.
    EXPECT_EQ(store_->CountItems(), 0u);
  }
}

TEST_P(StoreContract, FixedBatchesRoundTripWithZeroRowsForAbsentKeys) {
  Keystore& store = *store_;
  // Keys never written come back as zero rows of the default 8-byte width, so 3 keys give 24 zero
  // bytes.
  const ByteMatrix never_written = store.BatchGetItems({1, 2, 3});
  EXPECT_EQ(never_written.rows, 3u);
  EXPECT_EQ(never_written.row_length, 8u);
  EXPECT_EQ(never_written.data, Bytes(24, 0));

  ByteMatrix values(3, 8);
  // Fills the 24 bytes with 1 to 24 so that every row is distinct.
  for (uint64_t i = 0; i < values.data.size(); ++i) values.data[i] = static_cast<uint8_t>(i + 1);
  store.BatchPushFixedItems({10, 11, 10}, values);  // key 10 keeps its last row
  const ByteMatrix got = store.BatchGetItems({11, 99, 10});
  ASSERT_EQ(got.rows, 3u);
  ASSERT_EQ(got.row_length, 8u);
  // Key 11 was row 1 of the push, and key 10 holds row 2, the later of its two rows. Absent key 99
  // reads as zeros, and only two distinct keys are stored.
  EXPECT_EQ(Bytes(got.Row(0), got.Row(0) + 8), Bytes(values.Row(1), values.Row(1) + 8));
  EXPECT_EQ(Bytes(got.Row(1), got.Row(1) + 8), Bytes(8, 0));
  EXPECT_EQ(Bytes(got.Row(2), got.Row(2) + 8), Bytes(values.Row(2), values.Row(2) + 8));
  EXPECT_EQ(store.CountItems(), 2u);

  // After SetKeySize(3) rows are 3 bytes wide, so a 3-byte row is accepted and an 8-byte row is
  // refused.
  store.SetKeySize(3);
  store.BatchPushFixedItems({12}, ByteMatrix::FromBytes({7, 8, 9}));
  EXPECT_EQ(store.BatchGetItems({12}).data, (Bytes{7, 8, 9}));
  EXPECT_THROW(store.BatchPushFixedItems({13}, ByteMatrix(1, 8)), std::invalid_argument);

  // An empty key list yields a 0 by 0 matrix and a logged warning rather than an exception.
  const ByteMatrix none = store.BatchGetItems({});
  EXPECT_EQ(none.rows, 0u);
  EXPECT_EQ(none.row_length, 0u);
  EXPECT_TRUE(log_.Has("WARNING", "No keys provided for batch retrieval"));
}

TEST_P(StoreContract, VariableBatchesSkipEmptyValues) {
  Keystore& store = *store_;
  const Bytes large = PatternValue(7, 1 << 20);  // binary, zero bytes included
  // Key 1 appears twice and its later value "uno" wins. The stored keys are 1, 2 and 4.
  store.BatchPushItems({1, 2, 1, 4}, {B("one"), B("two"), B("uno"), large});
  store.BatchPushItems({2, 3}, {Bytes(), Bytes()});  // neither overwrites nor stores
  // Key 3 reads back empty because its empty value was never stored.
  EXPECT_TRUE(store.BatchGetVariable({3, 2, 1, 4}) ==
              (std::vector<Bytes>{Bytes(), B("two"), B("uno"), large}));
  // Keys 1, 2 and 4 are stored; the empty values added nothing.
  EXPECT_EQ(store.CountItems(), 3u);
  EXPECT_TRUE(store.BatchGetVariable({}).empty());

  struct Refused {
    std::vector<uint64_t> keys;
    std::vector<Bytes> values;
    std::string thrown;
  };
  // Unlike the fixed-width check, a count mismatch is refused in both directions, with more keys
  // or with more values.
  const Refused refused[] = {
      {{}, {}, "No keys provided for batch insertion"},
      {{1, 2}, {B("x")}, "Mismatch between number of keys and batch size"},
      {{1}, {B("x"), B("y")}, "Mismatch between number of keys and batch size"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.thrown);
    log_.Clear();
    try {
      store.BatchPushItems(r.keys, r.values);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), r.thrown);
    }
    EXPECT_NE(log_.Text().find("][ERROR] "), std::string::npos) << log_.Text();
  }
  // Nothing of a refused batch was written.
  EXPECT_EQ(store.GetItem(1), B("uno"));
  EXPECT_EQ(store.GetItem(2), B("two"));
}

TEST_P(StoreContract, EveryKeyOfTheRangeIsItsOwn) {
  Keystore& store = *store_;
  // Keys on both sides of 2^63 and at the top of the range must each read back as their own,
  // whatever integer type a store keeps keys in.
  const std::vector<uint64_t> keys = {0, 1, 42, (uint64_t{1} << 63) - 1, uint64_t{1} << 63,
                                      (uint64_t{1} << 63) + 1, kMapKey - 1, kMapKey};
  std::vector<Bytes> values;
  // Seeding PatternValue with the key gives each key a different value, so mixed-up keys show as
  // wrong values.
  for (uint64_t key : keys) values.push_back(PatternValue(key, 16));
  store.BatchPushItems(keys, values);
  EXPECT_EQ(store.BatchGetVariable(keys), values);
  EXPECT_EQ(Sorted(store.GetAllKeys()), Sorted(keys));
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(store.GetItem(keys[i]), values[i]);
}

TEST_P(StoreContract, KeysComeAndGo) {
  Keystore& store = *store_;
  EXPECT_EQ(store.CountItems(), 0u);
  // A missing key reads as empty bytes, not as an error.
  EXPECT_EQ(store.GetItem(1), Bytes());
  EXPECT_TRUE(store.GetAllKeys().empty());

  store.PushItem(1, B("a"));
  store.PushItem(2, B("b"));
  store.PushItem(2, B("b2"));  // overwrites
  EXPECT_EQ(Sorted(store.GetAllKeys()), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(store.GetItem(2), B("b2"));

  store.DeleteItem(2);
  store.DeleteItem(2);  // absent keys are ignored
  EXPECT_EQ(store.GetItem(2), Bytes());
  EXPECT_EQ(store.GetItem(1), B("a"));
  // Key 3 was never stored, and the batch delete ignores it just as the single delete does.
  store.BatchDeleteItems({1, 3});
  store.BatchDeleteItems({});
  EXPECT_EQ(store.GetItem(1), Bytes());
  EXPECT_TRUE(store.GetAllKeys().empty());
  EXPECT_EQ(store.CountItems(), 0u);
  store.DeleteIndex();  // nothing left to delete is no failure
  EXPECT_EQ(store.CountItems(), 0u);
}

TEST_P(StoreContract, IdentitiesAreIsolatedAndDeleteIndexEmptiesOne) {
  // Same seed and another role, another seed and the same role: three identities.
  std::unique_ptr<Keystore> items = Make("idx", 100, StoreRole::kItems);
  std::unique_ptr<Keystore> other_index = Make("other", 200, StoreRole::kData);
  Keystore& data = *store_;
  data.PushItem(1, B("data"));
  EXPECT_TRUE(data.PushMap(kMapKey, B("data map"), kVersionKey, 0));
  // The kItems store at the same index and seed sees none of the data store's values.
  EXPECT_EQ(items->GetItem(1), Bytes());
  EXPECT_EQ(other_index->GetMap(kMapKey, kVersionKey), std::make_pair(Bytes(), uint64_t{0}));
  EXPECT_EQ(items->CountItems(), 0u);

  // The same keys under the other identities: each owns its own entry.
  items->BatchPushItems({1, 2}, {B("items"), B("items 2")});
  // Another identity starts its own map at version 0, even though the data store's map is already
  // at 1.
  EXPECT_TRUE(other_index->PushMap(kMapKey, B("other map"), kVersionKey, 0));
  EXPECT_EQ(data.GetItem(1), B("data"));
  EXPECT_EQ(data.GetMap(kMapKey, kVersionKey), std::make_pair(B("data map"), uint64_t{1}));

  // DeleteIndex empties only its own identity; the other two keep everything they hold.
  data.DeleteIndex();
  EXPECT_EQ(data.CountItems(), 0u);
  EXPECT_EQ(data.GetItem(1), Bytes());
  EXPECT_EQ(items->BatchGetVariable({1, 2}), (std::vector<Bytes>{B("items"), B("items 2")}));
  EXPECT_EQ(other_index->GetMap(kMapKey, kVersionKey), std::make_pair(B("other map"), uint64_t{1}));
  // other_index pushed nothing but its map.
  EXPECT_EQ(other_index->CountItems(), traits().counts_map ? 2u : 0u);  // map and version
}

TEST_P(StoreContract, ValueBytesSumsThisIdentitysValues) {
  Keystore& data = *store_;
  std::unique_ptr<Keystore> items = Make("idx", 100, StoreRole::kItems);
  EXPECT_EQ(data.ValueBytes(), 0u);

  // The empty value for key 3 is not stored, so the total is 100 + 7 + 1000 = 1107.
  data.BatchPushItems({1, 2, 3}, {PatternValue(1, 100), PatternValue(2, 7), Bytes()});
  data.PushItem(4, PatternValue(4, 1000));
  items->PushItem(1, PatternValue(1, 50000));  // another identity: not counted
  EXPECT_EQ(data.ValueBytes(), 1107u);
  EXPECT_EQ(items->ValueBytes(), 50000u);

  data.PushItem(4, PatternValue(4, 10));  // an overwrite counts its new length
  data.DeleteItem(2);
  // Overwriting key 4 with 10 bytes and deleting key 2 leaves 100 + 10 = 110.
  EXPECT_EQ(data.ValueBytes(), 110u);

  // The map counts too; its version by the store's own encoding (8 bytes or a decimal text).
  ASSERT_TRUE(data.PushMap(kMapKey, PatternValue(9, 300), kVersionKey, 0));
  const uint64_t with_map = data.ValueBytes();
  // Version 1 encodes as 1 byte of decimal text or as 8 bytes, so the total lies between 411 and
  // 418.
  EXPECT_GE(with_map, 110u + 300u + 1u);
  EXPECT_LE(with_map, 110u + 300u + 8u);

  data.DeleteIndex();
  // DeleteIndex removes the map and its version as well, and leaves the items identity untouched.
  EXPECT_EQ(data.ValueBytes(), 0u);
  EXPECT_EQ(items->ValueBytes(), 50000u);
}

TEST_P(StoreContract, ValueBytesOfAConfigStoreCountsItsIndexsConfigItems) {
  if (!traits().keeps_config_items) GTEST_SKIP() << "keeps no configuration items";
  // "ab" is a prefix of "abc", which tests that counting matches an index's names exactly rather
  // than by prefix.
  std::unique_ptr<Keystore> ab = Make("ab", 300, StoreRole::kConfig);
  std::unique_ptr<Keystore> abc = Make("abc", 400, StoreRole::kConfig);
  ab->PushConfigItem("ab.cei", PatternValue(1, 40));
  ab->PushConfigItem("ab.cvs", PatternValue(2, 600));
  ab->PushConfigItem("ab.dim", PatternValue(5, 8));
  abc->PushConfigItem("abc.cvs", PatternValue(3, 9000));  // "abc" is not "ab"
  ab->PushConfigItem("ab.other", PatternValue(4, 5));    // not one of the index's items
  // Only ab.cei, ab.cvs and ab.dim count, so 40 + 600 + 8 = 648. ab.other is not one of the
  // index's item names.
  EXPECT_EQ(ab->ValueBytes(), 648u);
  EXPECT_EQ(abc->ValueBytes(), 9000u);
  ab->DeleteIndex();
  EXPECT_EQ(ab->ValueBytes(), 0u);
}

TEST_P(StoreContract, AnotherObjectOfTheSameIdentitySeesWhatPersists) {
  store_->PushItem(1, B("kept"));
  EXPECT_TRUE(store_->PushMap(kMapKey, B("map"), kVersionKey, 0));
  // Made before the first object is reset, so a persistent store must serve both objects at once.
  std::unique_ptr<Keystore> again = Make("idx", 100, StoreRole::kData);
  if (traits().persistent) {
    store_.reset();  // the first object is gone: only storage remains
    EXPECT_EQ(again->GetItem(1), B("kept"));
    EXPECT_EQ(again->GetMap(kMapKey, kVersionKey), std::make_pair(B("map"), uint64_t{1}));
    // The map's version persisted as 1, so a push that still expects 0 is stale.
    EXPECT_FALSE(again->PushMap(kMapKey, B("stale"), kVersionKey, 0));
  } else {
    // A memory store's values live only in its object, so a second object starts empty.
    EXPECT_EQ(again->GetItem(1), Bytes());
    EXPECT_EQ(again->CountItems(), 0u);
  }
}

TEST_P(StoreContract, ConfigItemsByNameAndDeletedWithTheirIndexOnly) {
  if (!traits().keeps_config_items) GTEST_SKIP() << "keeps no configuration items";
  std::unique_ptr<Keystore> ab = Make("ab", 300, StoreRole::kConfig);
  std::unique_ptr<Keystore> abc = Make("abc", 400, StoreRole::kConfig);
  // "ab.x" checks that deleting index ab does not take names that begin with "ab." but belong to
  // another index.
  std::unique_ptr<Keystore> ab_x = Make("ab.x", 500, StoreRole::kConfig);
  EXPECT_FALSE(ab->ConfigItemExists("ab.cei"));
  ab->PushConfigItem("ab.cei", B("core"));
  ab->PushConfigItem("ab.cvs", B("front v1"));
  ab->PushConfigItem("ab.cvs", B("front v2"));  // overwrites
  abc->PushConfigItem("abc.cvs", B("abc front"));
  ab_x->PushConfigItem("ab.x.cvs", B("ab.x front"));
  EXPECT_TRUE(ab->ConfigItemExists("ab.cei"));
  EXPECT_EQ(ab->LoadConfigItem("ab.cvs"), B("front v2"));
  // Items are found by name from any store of the location.
  EXPECT_EQ(abc->LoadConfigItem("ab.cei"), B("core"));
  // A missing config item throws std::runtime_error, unlike a missing value key, which reads as
  // empty.
  EXPECT_THROW(ab->LoadConfigItem("missing.cvs"), std::runtime_error);

  // Removes ab.cei and ab.cvs but neither abc.cvs nor ab.x.cvs.
  ab->DeleteIndex();
  EXPECT_FALSE(abc->ConfigItemExists("ab.cei"));
  EXPECT_FALSE(abc->ConfigItemExists("ab.cvs"));
  EXPECT_EQ(abc->LoadConfigItem("abc.cvs"), B("abc front"));
  EXPECT_EQ(abc->LoadConfigItem("ab.x.cvs"), B("ab.x front"));
}

// Several store objects (in their own connections, as several processes
// would hold them) insert one name at once, round after round: one wins each
// round and its value is the one kept. Deleting the index frees every one of
// its item names, the dimension's included.
TEST_P(StoreContract, InsertConfigItemIfAbsentHasExactlyOneWinner) {
  constexpr int kCreators = 6;
  constexpr int kRounds = 5;
  std::vector<std::unique_ptr<Keystore>> stores;
  // All six objects share one identity, each with a connection of its own.
  for (int i = 0; i < kCreators; ++i) stores.push_back(Make("race", 600, StoreRole::kConfig));
  if (!traits().keeps_config_items) {
    // A memory store is its object's alone: no other can hold the name.
    EXPECT_TRUE(stores[0]->InsertConfigItemIfAbsent("race.cei", B("a")));
    EXPECT_TRUE(stores[0]->InsertConfigItemIfAbsent("race.cei", B("b")));
    return;
  }
  for (int round = 0; round < kRounds; ++round) {
    // Rounds cycle through the three suffixes. Round 3 reuses the first name only after round 2
    // deleted the index, so every round starts with its name free.
    const std::string name = "race" + std::string(kConfigSuffixes[round % 3]);
    // A spin barrier: each thread waits until all six have started, so the inserts overlap as
    // closely as possible.
    std::atomic<int> ready{0};
    // int rather than vector<bool>, whose packed bits cannot be written from separate threads
    // without a data race.
    std::vector<int> won(kCreators, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCreators; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready < kCreators) std::this_thread::yield();
        won[i] = stores[i]->InsertConfigItemIfAbsent(name, B("creator " + std::to_string(i)));
      });
    }
    for (auto& thread : threads) thread.join();
    // ASSERT, because the winner index computed below means nothing unless there is exactly one
    // winner.
    ASSERT_EQ(std::count(won.begin(), won.end(), 1), 1) << name;
    const int winner = static_cast<int>(std::find(won.begin(), won.end(), 1) - won.begin());
    // The kept value is the winner's, and it is read through another object.
    EXPECT_EQ(stores[0]->LoadConfigItem(name), B("creator " + std::to_string(winner))) << name;
    // Even the winner cannot insert again, because the name is already taken.
    EXPECT_FALSE(stores[winner]->InsertConfigItemIfAbsent(name, B("again"))) << name;
    EXPECT_EQ(stores[1]->LoadConfigItem(name), B("creator " + std::to_string(winner))) << name;
    // After every third round the index is deleted, and another object checks that all its item
    // names are free.
    if (round % 3 == 2) {
      stores[0]->DeleteIndex();
      for (const char* suffix : kConfigSuffixes) {
        EXPECT_FALSE(stores[1]->ConfigItemExists("race" + std::string(suffix))) << suffix;
      }
    }
  }
  // Another index's names are its own.
  std::unique_ptr<Keystore> other = Make("race2", 700, StoreRole::kConfig);
  // "race" is a prefix of "race2", yet deleting race must leave race2's names in place.
  EXPECT_TRUE(other->InsertConfigItemIfAbsent("race2.dim", B("x")));
  stores[0]->DeleteIndex();
  EXPECT_EQ(other->LoadConfigItem("race2.dim"), B("x"));
}

// The name generator gives test names such as Stores/StoreContract.KeysComeAndGo/Sqlite.
INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::ValuesIn(kStoreKinds),
                         [](const ::testing::TestParamInfo<StoreKind>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace zorvex::internal::backing_store
