/*
 * Runs PostgresKeystore against a live server through the PostgresTest fixture, whose tables()
 * helper builds stores, runs raw SQL, reads one value as text and drops server connections. Each
 * test makes stores with MakeStore(index name, seed, role) and checks results both through the
 * store interface and by querying the table directly, for example row xmin and cmin to count
 * transactions and statements. A LogCapture made at the start of a test collects the current
 * Logger's lines, so tests can assert on logged levels and text. Small helpers build byte values
 * and check exception types and exact or prefixed messages.
 */
#include "backing_store/postgres_keystore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backing_store/testing/postgres_test_tables.h"
#include "base/testing/log_capture.h"

namespace zorvex::internal::backing_store {
namespace {

// The map key is the largest uint64_t, so the top of the key range is covered. The version value
// is kept under its own key as 8 bytes.
constexpr uint64_t kMapKey = ~uint64_t{0};
constexpr uint64_t kVersionKey = 42;

// Bytes of the string's characters with no terminator: B("ab") has size 2.
Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A value that tells its key and its write apart: `size` bytes.
Bytes ValueOf(uint64_t key, int version, size_t size) {
  // Byte i is key*31 + version*7 + i cut to 8 bits. For example, key 1 at version 2 starts 45, 46,
  // 47, so these tests can tell the values of different keys and different writes apart.
  Bytes value(size);
  for (size_t i = 0; i < size; ++i) value[i] = static_cast<uint8_t>(key * 31 + version * 7 + i);
  return value;
}

// Tests compare GetAllKeys through this, so the checks do not depend on the order rows come back
// in.
std::vector<uint64_t> Sorted(std::vector<uint64_t> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Runs `body`, which must throw E with exactly `message`.
template <typename E>
void ExpectThrows(const std::function<void()>& body, const std::string& message) {
  // An exception of a type other than E is not caught here; it leaves the test, and gtest reports
  // it as a failure.
  try {
    body();
    ADD_FAILURE() << "no exception; expected " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// Runs `body`, which must throw std::runtime_error starting with `prefix`;
// returns the message.
std::string RuntimeErrorOf(const std::function<void()>& body, const std::string& prefix) {
  // rfind(prefix, 0) is 0 only when the message starts with prefix. When nothing is thrown, the
  // failure is recorded and the empty string is returned.
  try {
    body();
    ADD_FAILURE() << "no exception; expected " << prefix;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    return e.what();
  }
  return "";
}

using PostgresKeystoreTest = PostgresTest;

// On a fresh table GetMap of an absent map gives empty bytes and version 0, so a push expecting 0
// succeeds, writes the map and sets the version to 1. The version is stored as 8 bytes, low byte
// first.
TEST_F(PostgresKeystoreTest, PushMapIsCompareAndSetOnAFreshTable) {
  zorvex::LogCapture log;
  auto store = tables().MakeStore("idx", 100, StoreRole::kIndex);
  EXPECT_EQ(store->GetMap(kMapKey, kVersionKey), std::make_pair(Bytes(), uint64_t{0}));

  const uint64_t expected = 0;
  EXPECT_TRUE(store->PushMap(kMapKey, B("first"), kVersionKey, expected));
  EXPECT_EQ(store->GetItem(kVersionKey), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(store->GetMap(kMapKey, kVersionKey), std::make_pair(B("first"), uint64_t{1}));
  EXPECT_TRUE(log.Has("INFO", "Map and version successfully updated to version 1"));

  // A second push still expecting 0 is refused and logged twice as WARNING. It leaves the map
  // unchanged.
  EXPECT_FALSE(store->PushMap(kMapKey, B("second"), kVersionKey, expected));
  // expected_version is taken by const reference; PushMap must leave the caller's variable at 0.
  EXPECT_EQ(expected, 0u);
  EXPECT_TRUE(log.Has("WARNING", "Version mismatch detected: expected 0"));
  EXPECT_TRUE(log.Has("WARNING", "Version check failed, no update performed. Expected: 0"));
  EXPECT_EQ(store->GetMap(kMapKey, kVersionKey), std::make_pair(B("first"), uint64_t{1}));

  EXPECT_TRUE(store->PushMap(kMapKey, B("second"), kVersionKey, 1));
  EXPECT_EQ(store->GetMap(kMapKey, kVersionKey), std::make_pair(B("second"), uint64_t{2}));
  // Two rows only, the map and the version; replacing the map adds no row.
  EXPECT_EQ(store->CountItems(), 2u);
}

// Six stores share one identity (same name, seed and role) and race on one map each round. Exactly
// one writer must see the version equal to the round number and raise it by one; the rest get
// false. After five rounds the version is 5.
TEST_F(PostgresKeystoreTest, ExactlyOneOfConcurrentWritersWinsEachVersion) {
  constexpr int kWriters = 6;
  constexpr int kRounds = 5;
  std::vector<std::unique_ptr<PostgresKeystore>> stores;
  for (int i = 0; i < kWriters; ++i) {
    stores.push_back(tables().MakeStore("idx", 7, StoreRole::kIndex));
  }
  for (uint64_t round = 0; round < kRounds; ++round) {
    // ready works as a start barrier: each thread spins until all six have started, so the pushes
    // run as close together as possible.
    std::atomic<int> ready{0};
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready < kWriters) std::this_thread::yield();
        if (stores[i]->PushMap(kMapKey, B("w" + std::to_string(i)), kVersionKey, round)) ++winners;
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(winners, 1) << "round " << round;
  }
  EXPECT_EQ(stores[0]->GetMap(kMapKey, kVersionKey).second, uint64_t{kRounds});
}

// The map lock belongs to one store identity: a writer holding it delays only
// writers of that identity, which give up after the statement timeout.
TEST_F(PostgresKeystoreTest, MapLockIsPerStoreIdentity) {
  zorvex::LogCapture log;
  auto a = tables().MakeStore("a", 1000, StoreRole::kIndex);
  auto b = tables().MakeStore("b", 2000, StoreRole::kIndex);
  // holder is a separate connection. It takes the transaction-scoped advisory lock on a's identity
  // and holds it until Rollback, acting as a writer of a in the middle of an update.
  PostgresConnection holder(tables().dsn());
  ASSERT_TRUE(holder.Begin().command_ok());
  ASSERT_TRUE(holder.Exec("SELECT pg_advisory_xact_lock(" + std::to_string(a->identity()) + ")")
                  .tuples_ok());

  // b's identity differs, so its push must go through without waiting for the lock held on a's
  // identity. The 2.5-second bound checks that it did not wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(b->PushMap(kMapKey, B("b"), kVersionKey, 0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));

  // a's push waits on the held lock until the server gives up. PushMap then logs the lock failure
  // as ERROR and returns false, as for a lost race, and nothing of a is written.
  EXPECT_FALSE(a->PushMap(kMapKey, B("a"), kVersionKey, 0));
  EXPECT_NE(log.Text().find("[ERROR] Failed to update map: Failed to acquire lock: "),
            std::string::npos)
      << log.Text();
  EXPECT_EQ(a->GetMap(kMapKey, kVersionKey), std::make_pair(Bytes(), uint64_t{0}));

  // Ending holder's transaction releases the transaction-scoped lock, so a's push now succeeds
  // from version 0.
  holder.Rollback();
  EXPECT_TRUE(a->PushMap(kMapKey, B("a"), kVersionKey, 0));
}

// The 2500 rows go in as INSERT statements of at most 1000 rows each (1000, 1000, 500) inside one
// transaction. In PostgreSQL every row written by one transaction carries its id in xmin, and cmin
// numbers the statements within it. One distinct xmin and three cmin groups of these sizes
// therefore show both the chunking and the single transaction.
TEST_F(PostgresKeystoreTest, BatchPushSendsChunksOfAThousandInOneTransaction) {
  auto store = tables().MakeStore("idx", 5, StoreRole::kData);
  std::vector<uint64_t> keys;
  std::vector<Bytes> values;
  for (uint64_t k = 0; k < 2500; ++k) {
    keys.push_back(k * 1000003);
    values.push_back(ValueOf(k, 1, 40));
  }
  store->BatchPushItems(keys, values);
  EXPECT_EQ(store->BatchGetVariable(keys), values);
  // One transaction (one xmin), three statements (command ids 0, 1, 2).
  const std::string t = tables().data_table();
  EXPECT_EQ(tables().Value("SELECT count(DISTINCT xmin::text) FROM " + t), "1");
  EXPECT_EQ(tables().Value("SELECT string_agg(n::text, ',' ORDER BY c) FROM (SELECT "
                           "cmin::text::int AS c, count(*) AS n FROM " + t + " GROUP BY 1) s"),
            "1000,1000,500");
}

// The first batch of 100 rows commits. Then a trigger raises on key 2300, which in a 2500-row push
// lies in the third 1000-row chunk (rows 2000 to 2499), after two chunks have already run. The
// push must throw and roll back, so the old rows keep their version-1 values and no new key
// appears. Dropping the trigger and repeating the push shows the store still works.
TEST_F(PostgresKeystoreTest, FailedChunkRollsTheWholeBatchBack) {
  zorvex::LogCapture log;
  auto store = tables().MakeStore("idx", 5, StoreRole::kData);
  std::vector<uint64_t> old_keys;
  std::vector<Bytes> old_values;
  for (uint64_t k = 0; k < 100; ++k) {
    old_keys.push_back(k);
    old_values.push_back(ValueOf(k, 1, 16));
  }
  store->BatchPushItems(old_keys, old_values);

  // The server refuses one row of the third chunk.
  const std::string t = tables().data_table();
  // NEW.key is compared with the text '2300' because keys are kept in a VARCHAR column, as the
  // layouts checked further down show.
  ASSERT_TRUE(tables().Sql("CREATE FUNCTION " + t + "_refuse() RETURNS trigger AS $$ BEGIN "
                           "IF NEW.key = '2300' THEN RAISE EXCEPTION 'row 2300 refused'; END IF; "
                           "RETURN NEW; END $$ LANGUAGE plpgsql")
                  .command_ok());
  ASSERT_TRUE(tables().Sql("CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON " + t +
                           " FOR EACH ROW EXECUTE FUNCTION " + t + "_refuse()")
                  .command_ok());
  std::vector<uint64_t> keys;
  std::vector<Bytes> values;
  for (uint64_t k = 0; k < 2500; ++k) {
    keys.push_back(k);
    values.push_back(ValueOf(k, 2, 16));
  }
  ExpectThrows<std::runtime_error>([&] { store->BatchPushItems(keys, values); },
                                   "Error executing Batch Push. Rolling back transaction.");
  // The server's text, with its "ERROR:" prefix, is logged before the store throws its own fixed
  // message.
  EXPECT_NE(log.Text().find("[ERROR] Postgres query execution failed: ERROR:  row 2300 refused"),
            std::string::npos)
      << log.Text();
  EXPECT_EQ(store->CountItems(), 100u);
  EXPECT_EQ(store->BatchGetVariable(old_keys), old_values);

  ASSERT_TRUE(tables().Sql("DROP TRIGGER refuse ON " + t).command_ok());
  ASSERT_TRUE(tables().Sql("DROP FUNCTION " + t + "_refuse()").command_ok());
  store->BatchPushItems(keys, values);
  EXPECT_EQ(store->BatchGetVariable(keys), values);
}

// 25,000 keys of the form i*7+1 are pushed with value lengths cycling from 0 to 11. Zero-length
// values are not stored in a batch, so `stored` holds only the non-empty ones, and every other
// requested position must read as empty bytes.
TEST_F(PostgresKeystoreTest, BatchReadsAnswerInRequestOrderAcrossChunks) {
  zorvex::LogCapture log;
  auto store = tables().MakeStore("idx", 5, StoreRole::kData);
  // 25,000 stored keys of lengths 0 to 11, around the fixed size of 8.
  std::vector<uint64_t> keys;
  std::vector<Bytes> values;
  std::map<uint64_t, Bytes> stored;
  for (uint64_t i = 0; i < 25000; ++i) {
    keys.push_back(i * 7 + 1);
    // Lengths i % 12 run from 0 to 11, so against the fixed size of 8 the fixed read must both pad
    // and cut.
    values.push_back(ValueOf(i, 1, i % 12));
    if (!values.back().empty()) stored[keys.back()] = values.back();
  }
  store->BatchPushItems(keys, values);

  // Absent keys, repeats, the largest key and reverse order, over three chunks.
  std::vector<uint64_t> request(keys.rbegin(), keys.rend());
  // Inserted at position 12345 of the reversed keys: key 0 and the largest key, neither stored
  // (keys are 1 mod 7 and at most 174,994), and key 8, which is stored, twice. keys[13] is
  // repeated at the end.
  request.insert(request.begin() + 12345, {0, 8, 8, ~uint64_t{0}});
  request.push_back(keys[13]);
  std::vector<Bytes> variable = store->BatchGetVariable(request);
  ByteMatrix fixed = store->BatchGetItems(request);
  ASSERT_EQ(variable.size(), request.size());
  ASSERT_EQ(fixed.rows, request.size());
  ASSERT_EQ(fixed.row_length, 8u);
  for (size_t i = 0; i < request.size(); ++i) {
    auto found = stored.find(request[i]);
    const Bytes want = found == stored.end() ? Bytes() : found->second;
    ASSERT_EQ(variable[i], want) << "key " << request[i];
    // Expected fixed row: the first min(size, 8) bytes of the stored value, then zeros. An 11-byte
    // value keeps 8 bytes; a 3-byte value gets 5 zero bytes.
    Bytes row(8, 0);  // cut to 8 bytes or zero-padded
    std::copy_n(want.begin(), std::min<size_t>(want.size(), 8), row.begin());
    ASSERT_EQ(Bytes(fixed.Row(i), fixed.Row(i) + 8), row) << "key " << request[i];
  }

  // Empty requests give empty results. The fixed read returns a 0-by-0 matrix, not 0 rows of 8,
  // and the warning is logged.
  EXPECT_TRUE(store->BatchGetVariable({}).empty());
  const ByteMatrix none = store->BatchGetItems({});
  EXPECT_EQ(none.rows, 0u);
  EXPECT_EQ(none.row_length, 0u);
  EXPECT_TRUE(log.Has("WARNING", "No keys provided for batch retrieval"));

  // Deleting crosses chunks the same way; absent keys are ignored.
  std::vector<uint64_t> doomed(keys.begin(), keys.begin() + 21000);
  // Key 3 is not 1 mod 7, so it was never stored; it checks that absent keys are skipped.
  doomed.push_back(3);
  store->BatchDeleteItems(doomed);
  std::vector<uint64_t> left;
  // The survivors are keys from index 21000 on whose values were non-empty. They are already
  // ascending, since keys grow with i.
  for (size_t i = 21000; i < keys.size(); ++i) {
    if (!values[i].empty()) left.push_back(keys[i]);
  }
  EXPECT_EQ(Sorted(store->GetAllKeys()), left);
}

// Within one batch a repeated key keeps its last value, so key 1 gets "uno". An empty value in a
// batch neither stores its key nor overwrites a stored one: key 2 stays "two" and key 3 stays
// absent.
TEST_F(PostgresKeystoreTest, BatchPushesKeepTheLastValueAndSkipEmptyOnes) {
  auto store = tables().MakeStore("idx", 5, StoreRole::kData);
  store->BatchPushItems({1, 2, 1}, {B("one"), B("two"), B("uno")});
  store->BatchPushItems({2, 3}, {Bytes(), Bytes()});  // neither overwrites nor stores
  EXPECT_EQ(store->BatchGetVariable({3, 2, 1}), (std::vector<Bytes>{Bytes(), B("two"), B("uno")}));

  // Row i of the 3-by-8 matrix holds bytes 8i to 8i+7. Key 10 appears at rows 0 and 2, so row 2
  // must win; key 11 gets row 1.
  ByteMatrix rows(3, 8);
  for (size_t i = 0; i < rows.data.size(); ++i) rows.data[i] = static_cast<uint8_t>(i);
  store->BatchPushFixedItems({10, 11, 10}, rows);
  const ByteMatrix got = store->BatchGetItems({10, 11});
  EXPECT_EQ(Bytes(got.Row(0), got.Row(0) + 8), Bytes(rows.Row(2), rows.Row(2) + 8));
  EXPECT_EQ(Bytes(got.Row(1), got.Row(1) + 8), Bytes(rows.Row(1), rows.Row(1) + 8));

  // Unlike a batch, PushItem stores an empty value as a zero-byte row. Key 4 then appears in
  // GetAllKeys, while GetItem returns the same empty bytes for it as for the absent key 99.
  store->PushItem(4, Bytes());  // stored as zero bytes
  store->PushItem(1, B("eins"));
  EXPECT_EQ(store->GetItem(1), B("eins"));
  EXPECT_EQ(store->GetItem(4), Bytes());
  EXPECT_EQ(store->GetItem(99), Bytes());
  EXPECT_EQ(Sorted(store->GetAllKeys()), (std::vector<uint64_t>{1, 2, 4, 10, 11}));
  store->DeleteItem(4);
  store->DeleteItem(4);  // absent keys are ignored
  // Deleting key 4 twice removes one row, leaving 1, 2, 10 and 11.
  EXPECT_EQ(store->CountItems(), 4u);
}

// Each invalid fixed batch is refused with std::invalid_argument before anything is written. The
// logged message carries the numbers compared; the thrown one does not.
TEST_F(PostgresKeystoreTest, BatchPushesValidateBeforeWriting) {
  zorvex::LogCapture log;
  auto store = tables().MakeStore("idx", 5, StoreRole::kData);
  struct Case {
    std::vector<uint64_t> keys;
    ByteMatrix values;
    std::string logged;
    std::string thrown;
  };
  const Case cases[] = {
      {{}, ByteMatrix(0, 8), "No keys provided for batch insertion",
       "No keys provided for batch insertion"},
      {{1, 2, 3}, ByteMatrix(2, 8), "Mismatch between number of keys (3) and batch size (2)",
       "Mismatch between number of keys and batch size"},
      {{1, 2}, ByteMatrix(2, 4),
       "Amount of data (8) must be divisible by the size of each value (16)",
       "Amount of data must be divisible by the size of each value"},
  };
  for (const Case& c : cases) {
    ExpectThrows<std::invalid_argument>([&] { store->BatchPushFixedItems(c.keys, c.values); },
                                        c.thrown);
    EXPECT_TRUE(log.Has("ERROR", c.logged)) << log.Text();
  }
  // BatchPushItems applies the same empty-batch and count checks, and the table stays empty
  // afterwards.
  ExpectThrows<std::invalid_argument>([&] { store->BatchPushItems({}, {}); },
                                      "No keys provided for batch insertion");
  ExpectThrows<std::invalid_argument>([&] { store->BatchPushItems({1, 2}, {B("x")}); },
                                      "Mismatch between number of keys and batch size");
  EXPECT_EQ(store->CountItems(), 0u);
}

// Stores of different identities share one table without seeing each other,
// even under the same keys and the same map keys.
TEST_F(PostgresKeystoreTest, StoresSharingATableKeepTheirRowsApart) {
  // The second identity wraps past 2^64 and has its top bit cleared.
  auto a = tables().MakeStore("a", 100, StoreRole::kData);
  // The identity is (seed + role) with bit 63 cleared. 2^64 - 2 plus the data role's value wraps
  // to 1, which makes that value 3 here.
  auto b = tables().MakeStore("b", ~uint64_t{0} - 1, StoreRole::kData);
  EXPECT_EQ(b->identity(), 1u);
  // 2^64 - 9 + 3 is 2^64 - 6 with no wrap; clearing bit 63 leaves 2^63 - 6.
  auto c = tables().MakeStore("c", ~uint64_t{0} - 8, StoreRole::kData);
  EXPECT_EQ(c->identity(), (uint64_t{1} << 63) - 6);

  // All three stores write the same keys 1 to 4 and the same map and version keys into one shared
  // table.
  for (auto* store : {a.get(), b.get(), c.get()}) {
    const std::string own = "from " + std::to_string(store->identity());
    store->BatchPushItems({1, 2, 3}, {B(own + " 1"), B(own + " 2"), B(own + " 3")});
    store->PushItem(4, B(own + " 4"));
    EXPECT_TRUE(store->PushMap(kMapKey, B(own), kVersionKey, 0));
  }
  for (auto* store : {a.get(), b.get(), c.get()}) {
    const std::string own = "from " + std::to_string(store->identity());
    EXPECT_EQ(store->BatchGetVariable({1, 4}), (std::vector<Bytes>{B(own + " 1"), B(own + " 4")}));
    EXPECT_EQ(store->GetMap(kMapKey, kVersionKey), std::make_pair(B(own), uint64_t{1}));
    // Each store sees six keys of its own: 1 to 4, the version key and the map key.
    EXPECT_EQ(Sorted(store->GetAllKeys()),
              (std::vector<uint64_t>{1, 2, 3, 4, kVersionKey, kMapKey}));
  }

  // a's deletes and b's whole-index delete touch only their own identities: c keeps all six rows
  // with its own values.
  a->DeleteItem(1);
  a->BatchDeleteItems({2, 3});
  b->DeleteIndex();
  EXPECT_EQ(Sorted(a->GetAllKeys()), (std::vector<uint64_t>{4, kVersionKey, kMapKey}));
  EXPECT_EQ(b->CountItems(), 0u);
  EXPECT_EQ(c->CountItems(), 6u);
  EXPECT_EQ(c->GetItem(1), B("from " + std::to_string(c->identity()) + " 1"));
}

// Configuration items are kept by name, and a data store refuses them. Pushing an existing name
// replaces its value, so ".cvs" holds its second value and CountItems for this index is 2.
TEST_F(PostgresKeystoreTest, ConfigItemsByName) {
  zorvex::LogCapture log;
  auto config = tables().MakeStore("idx", 5, StoreRole::kConfig);
  auto data = tables().MakeStore("idx", 5, StoreRole::kData);
  ExpectThrows<std::invalid_argument>([&] { data->PushConfigItem("idx.cei", B("x")); },
                                      "Cannot store config items in a non-config keystore");
  EXPECT_FALSE(config->ConfigItemExists("idx.cei"));
  config->PushConfigItem("idx.cei", B("core"));
  config->PushConfigItem("idx.cvs", B("front"));
  config->PushConfigItem("idx.cvs", B("front 2"));
  EXPECT_TRUE(config->ConfigItemExists("idx.cei"));
  EXPECT_EQ(config->LoadConfigItem("idx.cvs"), B("front 2"));
  EXPECT_EQ(config->CountItems(), 2u);
  ExpectThrows<std::runtime_error>([&] { config->LoadConfigItem("nope.cei"); },
                                   "Index name 'nope.cei' does not exist in Postgres.");
  EXPECT_TRUE(log.Has("ERROR", "Index name 'nope.cei' does not exist in Postgres."));
}

// The config store of one index removes exactly that index's items, whatever
// the other names share with it or however they are spelled.
TEST_F(PostgresKeystoreTest, ConfigDeleteIndexRemovesOnlyItsOwnItems) {
  // Table t exists only to show that none of the names below is run as SQL; it must still exist at
  // the end.
  ASSERT_TRUE(tables().Sql("CREATE TABLE IF NOT EXISTS t (id int);").command_ok());
  // These names share the prefix of "ab" or contain %, _, a backslash, or quotes with SQL text. A
  // delete that matched names by prefix or by pattern would reach another index's items.
  const std::vector<std::string> names = {"ab", "abc", "a%", "a_", "a\\", "x'); DROP TABLE t; --"};
  std::map<std::string, std::unique_ptr<PostgresKeystore>> stores;
  for (const std::string& name : names) {
    stores[name] = tables().MakeStore(name, 9, StoreRole::kConfig);
    stores[name]->PushConfigItem(name + ".cei", B(name + " core"));
    stores[name]->PushConfigItem(name + ".cvs", B(name + " front"));
  }
  std::vector<std::string> remaining = names;
  // After each delete, the deleted index counts 0, and every remaining index keeps both items and
  // its front value.
  for (const char* doomed : {"ab", "a%", "a\\", "x'); DROP TABLE t; --"}) {
    stores[doomed]->DeleteIndex();
    EXPECT_EQ(stores[doomed]->CountItems(), 0u) << doomed;
    remaining.erase(std::find(remaining.begin(), remaining.end(), doomed));
    for (const std::string& name : remaining) {
      EXPECT_EQ(stores[name]->CountItems(), 2u) << name << " after deleting " << doomed;
      EXPECT_EQ(stores[name]->LoadConfigItem(name + ".cvs"), B(name + " front"));
    }
  }
  // The boolean comes back as text, "t" for true, so this checks that table t was not dropped.
  EXPECT_EQ(tables().Value("SELECT to_regclass('t') IS NOT NULL"), "t");
}

// ListIndexNames returns the names in front of ".cvs", sorted. "a.cei" is not a front item; ".cvs"
// (empty index name) and "cvs" (no suffix) are not listed.
TEST_F(PostgresKeystoreTest, ListIndexNamesReadsFrontConfigurationItems) {
  zorvex::LogCapture log;
  // This store only creates the config table and writes the items; its own index name plays no
  // part in the listing.
  auto config = tables().MakeStore("any", 1, StoreRole::kConfig);
  const std::string hostile = "x'); DROP TABLE t; --";
  for (const std::string& name :
       std::vector<std::string>{"bb.cvs", "a.cei", "a.cvs", ".cvs", "cvs", hostile + ".cvs"}) {
    config->PushConfigItem(name, B("v"));
  }
  const std::string table = tables().config_table();
  EXPECT_EQ(ListIndexNames(tables().Location(StoreRole::kConfig)),
            (std::vector<std::string>{"a", "bb", hostile}));
  // The table name is folded to lower case here as the stores fold it.
  std::string upper = table;
  // The upper-cased table name reaches the same table and still lists three names.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(ListIndexNames(DBConfig(Location::POSTGRES, upper, tables().dsn())).size(), 3u);

  // A valid name of a table that does not exist gives the server's error in a runtime_error, not
  // an empty list.
  const std::string missing = UniqueTableName("missing");
  RuntimeErrorOf([&] { ListIndexNames(DBConfig(Location::POSTGRES, missing, tables().dsn())); },
                 "Failed to execute query: ERROR:  relation \"" + missing + "\" does not exist");
  struct Case {
    DBConfig location;
    std::string message;
  } const refused[] = {
      {DBConfig(Location::POSTGRES, std::nullopt, tables().dsn()),
       "table_name is not set in DBConfig."},
      {DBConfig(Location::POSTGRES, table, std::nullopt),
       "Database connection string is missing in the configuration."},
      {DBConfig(Location::POSTGRES, "t\"; --", tables().dsn()),
       "Invalid table name 't\"; --': use 1 to 63 letters, digits and underscores, not starting "
       "with a digit"},
  };
  // A missing table name, a missing connection string and a table name that is not an identifier
  // are each refused with std::invalid_argument and logged as ERROR.
  for (const Case& c : refused) {
    ExpectThrows<std::invalid_argument>([&] { ListIndexNames(c.location); }, c.message);
    EXPECT_TRUE(log.Has("ERROR", c.message));
  }
}

TEST_F(PostgresKeystoreTest, TableNamesMustBePlainIdentifiers) {
  // build constructs a store and destroys it at once, so a throw from the constructor is all this
  // lambda can show.
  auto build = [&](std::optional<std::string> table, std::optional<std::string> dsn) {
    PostgresKeystore store(DBConfig(Location::POSTGRES, std::move(table), std::move(dsn)), "i", 1,
                           StoreRole::kData);
  };
  // Refused: quotes, a leading digit, the empty name, a hyphen, a space, a dotted name, non-ASCII
  // bytes, SQL text, and 64 characters, one past the limit of 63.
  for (const std::string& name :
       std::vector<std::string>{"t'x", "\"t\"", "1abc", "", "a-b", "a b", "s.t", "t\xc3\xa4",
                                "x; DROP TABLE t", std::string(64, 'a')}) {
    ExpectThrows<std::invalid_argument>(
        [&] { build(name, tables().dsn()); },
        "Invalid table name '" + name +
            "': use 1 to 63 letters, digits and underscores, not starting with a digit");
  }
  ExpectThrows<std::invalid_argument>([&] { build(std::nullopt, tables().dsn()); },
                                      "table_name is not set in DBConfig.");
  ExpectThrows<std::invalid_argument>(
      [&] { build("t", std::nullopt); },
      "Database connection string is missing in the configuration.");

  // Accepted: a keyword (quoted in every statement), mixed case (folded once,
  // so the table is found again) and the longest name the server keeps whole.
  const std::string suffix = std::to_string(::getpid());
  // The last name is "z", the pid digits, then z's up to exactly 63 characters. The pid suffix
  // keeps these names apart between processes.
  for (const std::string& name :
       std::vector<std::string>{"select", "Mixed_Case_" + suffix,
                                "z" + suffix + std::string(62 - suffix.size(), 'z')}) {
    zorvex::LogCapture log;
    {
      // A second store on the same name must find the first store's table and its row. The log
      // must not mention "already exists", which shows the folded name matched the table that was
      // created.
      PostgresKeystore store(DBConfig(Location::POSTGRES, name, tables().dsn()), "i", 1,
                             StoreRole::kData);
      store.PushItem(1, B("v"));
      PostgresKeystore again(DBConfig(Location::POSTGRES, name, tables().dsn()), "i", 1,
                             StoreRole::kData);
      EXPECT_EQ(again.GetItem(1), B("v")) << name;
    }
    EXPECT_EQ(log.Text().find("already exists"), std::string::npos) << log.Text();
    std::string folded = name;
    std::transform(folded.begin(), folded.end(), folded.begin(), ::tolower);
    // Dropped by its quoted lower-case form, which is the name the server holds.
    EXPECT_TRUE(tables().Sql("DROP TABLE \"" + folded + "\";").command_ok()) << folded;
  }
}

// Each layout is created by hand before a store of the given role is built on it. The accepted
// cases show that column order, key order in the primary key, and an extra defaulted column do not
// matter. A key-only primary key, a TEXT value or config column, a missing value column, or a
// config table without a primary key throws runtime_error and is logged.
TEST_F(PostgresKeystoreTest, TablesFoundAreCheckedForTheirLayout) {
  struct Case {
    std::string columns;
    StoreRole role;
    bool accepted;
  } const cases[] = {
      {"(key VARCHAR(255), value BYTEA NOT NULL, index_name BIGINT, PRIMARY KEY (index_name, key))",
       StoreRole::kData, true},
      {"(index_name BIGINT, key VARCHAR(255), value BYTEA, extra INT DEFAULT 0, "
       "PRIMARY KEY (key, index_name))",
       StoreRole::kItems, true},
      // The earlier layout: one key per table, whichever store wrote it last.
      {"(key VARCHAR(255) PRIMARY KEY, value BYTEA NOT NULL, index_name BIGINT NOT NULL)",
       StoreRole::kData, false},
      {"(key VARCHAR(255), value TEXT, index_name BIGINT, PRIMARY KEY (index_name, key))",
       StoreRole::kData, false},
      {"(key VARCHAR(255), index_name BIGINT, PRIMARY KEY (index_name, key))", StoreRole::kIndex,
       false},
      {"(index_name VARCHAR(255) PRIMARY KEY, config BYTEA NOT NULL)", StoreRole::kConfig, true},
      {"(index_name VARCHAR(255) PRIMARY KEY, config TEXT)", StoreRole::kConfig, false},
      {"(index_name VARCHAR(255), config BYTEA)", StoreRole::kConfig, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    zorvex::LogCapture log;
    const std::string table = UniqueTableName("layout");
    ASSERT_TRUE(tables().Sql("CREATE TABLE " + table + " " + c.columns).command_ok());
    const DBConfig location(Location::POSTGRES, table, tables().dsn());
    if (c.accepted) {
      PostgresKeystore store(location, "i", 1, c.role);
    } else {
      const std::string message =
          "Table " + table + " exists but does not match the expected schema.";
      // A temporary is built inside the lambda so that the constructor's throw is caught there.
      ExpectThrows<std::runtime_error>([&] { PostgresKeystore(location, "i", 1, c.role); },
                                       message);
      EXPECT_TRUE(log.Has("ERROR", message));
    }
    // Dropped without a check, since both accepted and refused cases leave the table behind.
    tables().Sql("DROP TABLE " + table);
  }
}

// Four stores built at once on a missing table must all succeed, each writing key 1 under its own
// identity (seeds 0 to 3), which gives four rows in the one table.
TEST_F(PostgresKeystoreTest, StoresBuiltAtOnceCreateTheTableOnce) {
  const std::string table = UniqueTableName("race");
  const DBConfig location(Location::POSTGRES, table, tables().dsn());
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  std::atomic<int> built{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      try {
        PostgresKeystore store(location, "i", i, StoreRole::kData);
        store.PushItem(1, B("v"));
        ++built;
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(built, 4);
  EXPECT_EQ(tables().Value("SELECT count(*) FROM " + table), "4");
  tables().Sql("DROP TABLE " + table);
}

// A failing read is an error carrying the server's message, never empty data.
TEST_F(PostgresKeystoreTest, ReadFailuresAreReportedNotReadAsEmpty) {
  // With both tables dropped, every read fails. Each must throw runtime_error starting with its
  // own prefix, carry the server's missing-relation text, and log the same message as ERROR.
  zorvex::LogCapture log;
  auto data = tables().MakeStore("idx", 5, StoreRole::kData);
  auto config = tables().MakeStore("idx", 5, StoreRole::kConfig);
  data->PushItem(1, B("v"));
  ASSERT_TRUE(tables().Sql("DROP TABLE " + tables().data_table() + ", " + tables().config_table())
                  .command_ok());
  // The tail of the server's message for a missing relation, after the quoted table name.
  const std::string gone = "\" does not exist";
  struct Case {
    std::string prefix;
    std::function<void()> read;
  } const cases[] = {
      {"Postgres get_item error: ", [&] { data->GetItem(1); }},
      {"Postgres get_map error: ", [&] { data->GetMap(kMapKey, kVersionKey); }},
      {"Failed to count items: ", [&] { data->CountItems(); }},
      {"Batch get failed: ", [&] { data->BatchGetItems({1}); }},
      {"Batch get failed: ", [&] { data->BatchGetVariable({1}); }},
      {"Failed to get all keys: ", [&] { data->GetAllKeys(); }},
      {"Postgres get_item error: ", [&] { config->LoadConfigItem("idx.cei"); }},
      {"PostgreSQL query error: ", [&] { config->ConfigItemExists("idx.cei"); }},
      {"Failed to count items: ", [&] { config->CountItems(); }},
  };
  for (const Case& c : cases) {
    const std::string message = RuntimeErrorOf(c.read, c.prefix);
    EXPECT_NE(message.find(gone), std::string::npos) << message;
    EXPECT_TRUE(log.Has("ERROR", message)) << message;
  }
}

// After the server drops a store's connection, the next operation of every
// kind reconnects once and succeeds.
TEST_F(PostgresKeystoreTest, EveryOperationReconnectsAfterADroppedConnection) {
  // Each case kills the store's current backend and then runs one operation. The operation must
  // succeed on a new backend pid and log the reconnect warning. The cases run in order and build
  // on each other: writes feed the reads that follow, and DeleteIndex near the end empties the
  // data store.
  zorvex::LogCapture log;
  auto data = tables().MakeStore("idx", 5, StoreRole::kData);
  auto config = tables().MakeStore("idx", 5, StoreRole::kConfig);
  struct Case {
    const char* name;
    PostgresKeystore* store;
    std::function<void()> operation;
  } const cases[] = {
      {"PushItem", data.get(), [&] { data->PushItem(1, B("one")); }},
      {"GetItem", data.get(), [&] { EXPECT_EQ(data->GetItem(1), B("one")); }},
      {"BatchPushItems", data.get(), [&] { data->BatchPushItems({2, 3}, {B("two"), B("three")}); }},
      {"BatchGetVariable", data.get(),
       [&] {
         EXPECT_EQ(data->BatchGetVariable({3, 2}), (std::vector<Bytes>{B("three"), B("two")}));
       }},
      {"BatchPushFixedItems", data.get(), [&] { data->BatchPushFixedItems({4}, ByteMatrix(1, 8)); }},
      {"BatchGetItems", data.get(), [&] { EXPECT_EQ(data->BatchGetItems({4}).rows, 1u); }},
      {"PushMap", data.get(),
       [&] { EXPECT_TRUE(data->PushMap(kMapKey, B("m"), kVersionKey, 0)); }},
      {"GetMap", data.get(),
       [&] { EXPECT_EQ(data->GetMap(kMapKey, kVersionKey), std::make_pair(B("m"), uint64_t{1})); }},
      {"DeleteItem", data.get(), [&] { data->DeleteItem(4); }},
      {"BatchDeleteItems", data.get(), [&] { data->BatchDeleteItems({3}); }},
      {"GetAllKeys", data.get(),
       [&] { EXPECT_EQ(Sorted(data->GetAllKeys()), (std::vector<uint64_t>{1, 2, 42, kMapKey})); }},
      {"CountItems", data.get(), [&] { EXPECT_EQ(data->CountItems(), 4u); }},
      {"DeleteIndex", data.get(), [&] { data->DeleteIndex(); }},
      {"PushConfigItem", config.get(), [&] { config->PushConfigItem("idx.cei", B("c")); }},
      {"ConfigItemExists", config.get(),
       [&] { EXPECT_TRUE(config->ConfigItemExists("idx.cei")); }},
      {"LoadConfigItem", config.get(),
       [&] { EXPECT_EQ(config->LoadConfigItem("idx.cei"), B("c")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = c.store->backend_pid();
    tables().DropConnection(before);
    // Cleared after the drop, so the warning checked below can only come from this operation.
    log.Clear();
    c.operation();
    EXPECT_NE(c.store->backend_pid(), before);
    EXPECT_TRUE(log.Has("WARNING", "Postgres connection lost; reconnecting")) << log.Text();
  }
  // The data store's DeleteIndex left none of its rows.
  EXPECT_EQ(data->CountItems(), 0u);
}

// A connection lost inside a batch push fails the push as a whole; the store
// then works again on a new connection.
TEST_F(PostgresKeystoreTest, BatchPushCutOffMidwayLeavesNothingOfItBehind) {
  // 60,000 values of 600 bytes make a push long enough to be cut while it runs. The main thread
  // polls every 2 ms, up to 2000 times, until the writer's backend has a transaction id, which
  // PostgreSQL assigns at its first write, and then terminates that backend.
  zorvex::LogCapture log;
  auto store = tables().MakeStore("idx", 5, StoreRole::kData);
  store->PushItem(1, B("before"));
  std::vector<uint64_t> keys;
  std::vector<Bytes> values;
  for (uint64_t k = 0; k < 60000; ++k) {
    keys.push_back(k + 100);
    values.push_back(ValueOf(k, 1, 600));
  }
  const int pid = store->backend_pid();
  std::string error;
  // The push runs on its own thread because the main thread must watch its connection and cut it.
  std::thread writer([&] {
    try {
      store->BatchPushItems(keys, values);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  // Cut the connection once the transaction has written rows.
  bool cut = false;
  for (int i = 0; i < 2000 && !cut; ++i) {
    cut = tables().Value("SELECT count(*) FROM pg_stat_activity WHERE pid = " +
                         std::to_string(pid) + " AND backend_xid IS NOT NULL") == "1";
    if (cut) {
      tables().DropConnection(pid);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  writer.join();
  ASSERT_TRUE(cut) << "the batch never showed a write transaction";
  EXPECT_EQ(error, "Error executing Batch Push. Rolling back transaction.");
  // These reads run on a reconnected store. Since the batch's transaction never committed, only
  // the row pushed before it remains, both for the store and in the whole table.
  EXPECT_EQ(store->CountItems(), 1u);
  EXPECT_EQ(store->GetItem(1), B("before"));
  EXPECT_EQ(tables().Value("SELECT count(*) FROM " + tables().data_table()), "1");
}

}  // namespace
}  // namespace zorvex::internal::backing_store
