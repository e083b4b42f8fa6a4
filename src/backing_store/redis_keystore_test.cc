/*
 * Tests RedisKeystore against a live Redis server reached through the test-support helpers. Each
 * test takes a fresh seed from TestRedisSeed so its hashes do not collide with other tests, and
 * most end with DeleteIndex to clear what they wrote. LogCapture records the lines sent to the
 * current Logger so the tests can check levels and texts. RawRedis talks to the same server
 * directly, either to check the on-server layout or to plant data the store would never write.
 */
#include "backing_store/redis_keystore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backing_store/store_factory.h"
#include "backing_store/testing/redis_test_support.h"
#include "base/testing/log_capture.h"

namespace zorvex::internal::backing_store {
namespace {

using namespace std::string_literals;

using zorvex::testing::IdentityBytes;
using zorvex::testing::MakeTestRedisKeystore;
using zorvex::testing::RawRedis;
using zorvex::testing::TestRedisAddress;
using zorvex::testing::TestRedisSeed;

// All-ones map key, which the map hash stores as the decimal field "18446744073709551615".
constexpr uint64_t kMapKey = ~uint64_t{0};
constexpr uint64_t kVersionKey = 42;

// B builds Bytes from text; S copies a reply using its length, so embedded NUL bytes survive both
// ways.
Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string S(const redisReply* reply) { return std::string(reply->str, reply->len); }

// Runs `call`, which must throw E with exactly `message`.
template <typename E>
void ExpectThrows(const std::function<void()>& call, const std::string& message) {
  // Only E is caught: any other exception type escapes and fails the test, and no exception at all
  // is reported through ADD_FAILURE.
  try {
    call();
    ADD_FAILURE() << "did not throw: " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

zorvex::DBConfig Location(std::optional<std::string> table, std::optional<std::string> dsn) {
  return zorvex::DBConfig(zorvex::Location::REDIS, std::move(table), std::move(dsn));
}

TEST(RedisKeystore, ConstructionFailuresSayWhy) {
  zorvex::LogCapture log;
  const auto address = TestRedisAddress();
  const std::string here = zorvex::testing::RedisConnectionString(address);
  // With no table name the constructor throws std::bad_optional_access, before any connection
  // string is read.
  EXPECT_THROW(RedisKeystore(Location(std::nullopt, here), "idx", 1, StoreRole::kIndex),
               std::bad_optional_access);
  // The port comes from FreeLoopbackPort and the test expects nothing to listen on it, so the
  // connect case below is refused.
  const int closed_port = zorvex::testing::FreeLoopbackPort();
  struct Case {
    std::optional<std::string> dsn;
    std::string message;
  };
  // Each case fails at a different stage: a missing string, a non-numeric db, trailing junk after
  // the db digits, a refused connect, and a SELECT of database 100000, which the server rejects as
  // out of range.
  const std::vector<Case> cases = {
      {std::nullopt, "Redis connection string not provided"},
      {"host:127.0.0.1,port:1,db:x", "Invalid Redis DB value (not a number): x"},
      {"host:127.0.0.1,port:1,db:3x", "Invalid Redis DB value: 3x"},
      {"host:127.0.0.1,port:" + std::to_string(closed_port) + ",db:0",
       "Failed to connect to Redis: Connection refused"},
      {zorvex::testing::RedisConnectionString(address, 100000),
       "Failed to select Redis database: unexpected reply: ERR DB index is out of range"},
  };
  for (const Case& c : cases) {
    ExpectThrows<std::runtime_error>(
        [&] { RedisKeystore(Location("t", c.dsn), "idx", 1, StoreRole::kIndex); }, c.message);
  }
}

TEST(RedisKeystore, FactoryBuildsRedisStoresAndReportsFailures) {
  zorvex::LogCapture log;
  const uint64_t seed = TestRedisSeed();
  const auto location = zorvex::testing::TestRedisLocation("t");
  // The factory result and a directly built RedisKeystore share a seed and role, so the second
  // sees the first's item: stored data belongs to the identity on the server, not to the object.
  auto store = CreateBackingStore(location, "idx", seed, StoreRole::kData, log.logger());
  store->PushItem(5, B("value"));
  EXPECT_EQ(RedisKeystore(location, "idx", seed, StoreRole::kData).GetItem(5), B("value"));
  store->DeleteIndex();

  ExpectThrows<std::runtime_error>(
      [&] {
        CreateBackingStore(Location("t", "host:127.0.0.1,port:1,db:3x"), "idx", seed,
                           StoreRole::kData, log.logger());
      },
      "Invalid Redis DB value: 3x");
  // A factory failure is both rethrown and logged as CRITICAL with a prefix added to the original
  // message.
  EXPECT_TRUE(log.Has("CRITICAL", "Failed to create backing store: Invalid Redis DB value: 3x"));
}

TEST(RedisKeystore, PushMapIsCompareAndSetWithTextVersions) {
  zorvex::LogCapture log;
  const uint64_t seed = TestRedisSeed();
  auto store = MakeTestRedisKeystore("idx", seed, StoreRole::kIndex);
  // An empty map hash reads as empty bytes with version 0 and an INFO line, not as an error.
  EXPECT_EQ(store->GetMap(kMapKey, kVersionKey), std::make_pair(Bytes(), uint64_t{0}));
  EXPECT_TRUE(log.Has("INFO", "Version reply is not a string or is null"));

  const uint64_t expected = 0;
  // The s suffix keeps the embedded NUL, so this also checks that map values are binary-safe.
  EXPECT_TRUE(store->PushMap(kMapKey, B("first\0map"s), kVersionKey, expected));
  EXPECT_TRUE(log.Has("INFO", "Pushing map and version to Redis. Expected version: 0"));
  EXPECT_TRUE(log.Has("INFO", "Redis reply type: INTEGER, value: 1"));
  EXPECT_TRUE(log.Has("INFO", "Map and version successfully pushed to Redis. New version: 1"));
  EXPECT_TRUE(log.Has("INFO", "Map stored successfully: 1"));

  // Stored in the hash named by the identity in decimal text, version as text.
  RawRedis raw(TestRedisAddress());
  const std::string map_hash = std::to_string(seed);
  // The version lives in field "42" (kVersionKey in decimal) of the decimal-named map hash, stored
  // as the text "1".
  EXPECT_EQ(S(raw.Command("HGET %s %s", map_hash.c_str(), "42").get()), "1");
  EXPECT_EQ(S(raw.Command("HGET %s %s", map_hash.c_str(), "18446744073709551615").get()),
            "first\0map"s);

  log.Clear();
  EXPECT_FALSE(store->PushMap(kMapKey, B("second"), kVersionKey, expected));
  // PushMap takes the expected version by const reference; a lost compare leaves the caller's
  // value at 0.
  EXPECT_EQ(expected, 0u);
  EXPECT_TRUE(log.Has("INFO", "Redis reply type: INTEGER, value: 0"));
  EXPECT_TRUE(log.Has("WARNING", "Version check failed, update aborted"));
  EXPECT_TRUE(log.Has("INFO", "Map stored successfully: 0"));
  log.Clear();
  EXPECT_EQ(store->GetMap(kMapKey, kVersionKey), std::make_pair(B("first\0map"s), uint64_t{1}));
  EXPECT_TRUE(log.Has("INFO", "Version reply type: 1"));
  EXPECT_TRUE(log.Has("INFO", "Retrieved version: 1"));

  // The version is now 1, so a push expecting 1 wins and bumps it to 2, and a second push
  // expecting 1 then loses.
  EXPECT_TRUE(store->PushMap(kMapKey, B("second"), kVersionKey, 1));
  EXPECT_FALSE(store->PushMap(kMapKey, B("third"), kVersionKey, 1));
  EXPECT_EQ(store->GetMap(kMapKey, kVersionKey), std::make_pair(B("second"), uint64_t{2}));

  // A version that is not a number reads as 0 with a warning.
  raw.Command("HSET %s %s %s", map_hash.c_str(), "42", "abc");
  log.Clear();
  EXPECT_EQ(store->GetMap(kMapKey, kVersionKey).second, 0u);
  EXPECT_TRUE(log.Has("WARNING", "Failed to parse version: stoull")) << log.Text();
  store->DeleteIndex();
}

// Fills the matrix with consecutive bytes starting at `base`, wrapping at 256; Numbered(3, 8, 1)
// gives rows 1..8, 9..16 and 17..24.
ByteMatrix Numbered(uint64_t rows, uint64_t row_length, uint8_t base) {
  ByteMatrix m(rows, row_length);
  for (uint64_t i = 0; i < m.data.size(); ++i) m.data[i] = static_cast<uint8_t>(base + i);
  return m;
}

TEST(RedisKeystore, BatchPushFixedItemsValidatesBeforeWriting) {
  struct Case {
    std::vector<uint64_t> keys;
    ByteMatrix values;
    std::string logged;
    std::string thrown;
  };
  // Every case is rejected before any write, so CountItems stays 0 after each; the logged text
  // carries the counts while the thrown text does not.
  const std::vector<Case> cases = {
      {{}, ByteMatrix(0, 8), "No keys provided for batch insertion",
       "No keys provided for batch insertion"},
      {{1, 2, 3}, ByteMatrix(2, 8), "Mismatch between number of keys (3) and batch size (2)",
       "Mismatch between number of keys and batch size"},
      {{1, 2}, ByteMatrix(2, 4), "Amount of data 8 must be divisible by the size of each value 16",
       "Amount of data must be divisible by the size of each value"},
  };
  auto store = MakeTestRedisKeystore("idx", TestRedisSeed(), StoreRole::kData);
  for (const Case& c : cases) {
    zorvex::LogCapture log;
    ExpectThrows<std::invalid_argument>([&] { store->BatchPushFixedItems(c.keys, c.values); },
                                        c.thrown);
    EXPECT_TRUE(log.Has("ERROR", c.logged)) << log.Text();
    EXPECT_EQ(store->CountItems(), 0u);
  }
}

TEST(RedisKeystore, FixedBatchesRoundTripWithZeroRowsForAbsentKeys) {
  zorvex::LogCapture log;
  const uint64_t seed = TestRedisSeed();
  auto store = MakeTestRedisKeystore("idx", seed, StoreRole::kIndex);
  // Absent keys come back as zero rows: three keys at the default 8-byte size give 24 zero bytes.
  EXPECT_EQ(store->BatchGetItems({1, 2, 3}).data, Bytes(24, 0));

  const ByteMatrix values = Numbered(3, 8, 1);
  // The writes go in key order, so key 10 ends up holding the third row (17..24) and the first row
  // is overwritten.
  store->BatchPushFixedItems({10, 11, 10}, values);  // key 10 keeps its last row
  EXPECT_TRUE(log.Has("INFO", "Pushing 3 items to Redis"));
  EXPECT_TRUE(log.Has("INFO", "Items successfully pushed to Redis"));
  // Rows come back in request order, with a zero row for the absent key 99 in the middle.
  const ByteMatrix got = store->BatchGetItems({11, 99, 10});
  ASSERT_EQ(got.rows, 3u);
  ASSERT_EQ(got.row_length, 8u);
  EXPECT_EQ(Bytes(got.Row(0), got.Row(0) + 8), Bytes(values.Row(1), values.Row(1) + 8));
  EXPECT_EQ(Bytes(got.Row(1), got.Row(1) + 8), Bytes(8, 0));
  EXPECT_EQ(Bytes(got.Row(2), got.Row(2) + 8), Bytes(values.Row(2), values.Row(2) + 8));
  EXPECT_TRUE(log.Has("INFO", "Getting 3 items from Redis"));

  // Values live in the hash named by the identity's 8 little-endian bytes.
  RawRedis raw(TestRedisAddress());
  // The value hash name and the field are both 8 little-endian bytes, passed with %b as pointer
  // plus length so that zero bytes are kept.
  const std::string hash = IdentityBytes(seed);
  const std::string field = IdentityBytes(11);
  EXPECT_EQ(S(raw.Command("HGET %b %b", hash.data(), hash.size(), field.data(), field.size())
                  .get()),
            std::string(reinterpret_cast<const char*>(values.Row(1)), 8));

  const ByteMatrix none = store->BatchGetItems({});
  EXPECT_EQ(none.rows, 0u);
  EXPECT_TRUE(log.Has("WARNING", "No keys provided for batch retrieval"));
  store->DeleteIndex();
}

TEST(RedisKeystore, BatchGetItemsRefusesValuesOfAnotherSize) {
  // Any other length would shift every later row onto the wrong key.
  for (const std::string& stored : {std::string("abc"), std::string(), std::string(12, 'x')}) {
    zorvex::LogCapture log;
    auto store = MakeTestRedisKeystore("idx", TestRedisSeed(), StoreRole::kIndex);
    store->PushItem(1, B("8 bytes!"));
    store->PushItem(7, B(stored));
    const std::string message = "Key 7 has unexpected value size: " +
                                std::to_string(stored.size()) + " (expected 8)";
    // Key 7 comes first in the request, so the bad length is met before the valid key 1.
    ExpectThrows<std::runtime_error>([&] { store->BatchGetItems({7, 1}); }, message);
    EXPECT_TRUE(log.Has("ERROR", message));
    // After the throw, setting the fixed size to the stored length makes the same read succeed on
    // the same connection.
    store->SetKeySize(stored.size());
    EXPECT_EQ(store->BatchGetItems({7}).data, B(stored));  // and the store stays usable
    store->DeleteIndex();
  }
}

TEST(RedisKeystore, VariableBatchesSendOnlyNonEmptyValues) {
  zorvex::LogCapture log;
  auto store = MakeTestRedisKeystore("idx", TestRedisSeed(), StoreRole::kData);
  // Key 1 appears twice in the batch, so the later value "uno" is the one that is kept.
  store->BatchPushItems({1, 2, 1}, {B("one"), B("two"), B("uno")});
  EXPECT_TRUE(log.Has("INFO", "Pushing variable 3 items to Redis"));
  // Empty values are not sent: key 2 keeps "two" and key 4 stays absent and reads back empty,
  // which leaves four fields (1, 2, 3, 5) for CountItems.
  store->BatchPushItems({2, 3, 4, 5}, {Bytes(), B("three"), Bytes(), B("five")});
  EXPECT_EQ(store->BatchGetVariable({3, 2, 1, 4, 5}),
            (std::vector<Bytes>{B("three"), B("two"), B("uno"), Bytes(), B("five")}));
  EXPECT_EQ(store->CountItems(), 4u);
  EXPECT_TRUE(store->BatchGetVariable({}).empty());

  ExpectThrows<std::invalid_argument>([&] { store->BatchPushItems({}, {}); },
                                      "No keys provided for batch insertion");
  ExpectThrows<std::invalid_argument>([&] { store->BatchPushItems({1, 2}, {B("x")}); },
                                      "Mismatch between number of keys and batch size");
  EXPECT_TRUE(log.Has("ERROR", "Mismatch between number of keys (2) and batch size ()1)"));
  EXPECT_EQ(store->GetItem(1), B("uno"));
  store->DeleteIndex();
}

TEST(RedisKeystore, CountsAndListsOnlyEightByteValueFields) {
  zorvex::LogCapture log;
  const uint64_t seed = TestRedisSeed();
  auto store = MakeTestRedisKeystore("idx", seed, StoreRole::kItems);
  EXPECT_EQ(store->CountItems(), 0u);
  store->PushItem(1, B("a"));
  // A key near the top of the uint64_t range checks that keys round-trip through the 8-byte field
  // encoding.
  store->PushItem(~uint64_t{0} - 1, B("b"));
  ASSERT_TRUE(store->PushMap(kMapKey, B("map"), kVersionKey, 0));
  RawRedis raw(TestRedisAddress());
  const std::string hash = IdentityBytes(seed + 2);
  // Plants a 7-byte field directly in this kItems store's value hash, named here by seed + 2,
  // which the store itself could never write.
  raw.Command("HSET %b %b %s", hash.data(), hash.size(), "7 bytes", size_t{7}, "x");

  // CountItems counts every field of the value hash, so the 7-byte one is included, while
  // GetAllKeys lists only fields that decode as 8-byte keys.
  EXPECT_EQ(store->CountItems(), 3u);  // the map's hash is not counted; the odd field is
  std::vector<uint64_t> keys = store->GetAllKeys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<uint64_t>{1, ~uint64_t{0} - 1}));
  EXPECT_TRUE(log.Has("INFO", "Retrieved 2 keys from Redis"));

  store->DeleteItem(1);
  // Deleting an absent key neither throws nor fails; the item simply stays absent.
  store->DeleteItem(1);  // absent keys are ignored
  EXPECT_EQ(store->GetItem(1), Bytes());
  EXPECT_TRUE(log.Has("INFO", "Item successfully deleted from Redis"));
  store->DeleteIndex();
}

TEST(RedisKeystore, BatchDeleteRemovesEveryGivenKey) {
  zorvex::LogCapture log;
  auto store = MakeTestRedisKeystore("idx", TestRedisSeed(), StoreRole::kData);
  // 1000 keys spaced 7919 apart; deleting the first 600 plus one absent key logs 601 and leaves
  // 400.
  std::vector<uint64_t> keys(1000);
  std::vector<Bytes> values(1000);
  for (uint64_t i = 0; i < keys.size(); ++i) {
    keys[i] = i * 7919;
    values[i] = B("v" + std::to_string(i));
  }
  store->BatchPushItems(keys, values);
  std::vector<uint64_t> doomed(keys.begin(), keys.begin() + 600);
  doomed.push_back(123456789);  // absent
  store->BatchDeleteItems(doomed);
  EXPECT_TRUE(log.Has("INFO", "Deleting 601 items from Redis"));
  EXPECT_TRUE(log.Has("INFO", "Items successfully deleted from Redis"));
  EXPECT_EQ(store->CountItems(), 400u);
  // Checks both sides of the cut: the last deleted key and the first kept one.
  EXPECT_EQ(store->GetItem(keys[599]), Bytes());
  EXPECT_EQ(store->GetItem(keys[600]), values[600]);
  // An empty delete list only warns and sends nothing.
  store->BatchDeleteItems({});
  EXPECT_TRUE(log.Has("WARNING", "No keys provided for batch deletion"));
  store->DeleteIndex();
}

TEST(RedisKeystore, ConfigItemsByNameOnAnyRole) {
  zorvex::LogCapture log;
  const uint64_t seed = TestRedisSeed();
  auto config = MakeTestRedisKeystore("idx", seed, StoreRole::kConfig);
  auto data = MakeTestRedisKeystore("idx", seed, StoreRole::kData);
  EXPECT_FALSE(config->ConfigItemExists("idx.cei"));
  // A data-role store writes the item and a config-role store of the same index reads it back,
  // since configuration items live in the table's hash whatever the role.
  data->PushConfigItem("idx.cei", B("core\0config"s));
  EXPECT_TRUE(config->ConfigItemExists("idx.cei"));
  EXPECT_EQ(config->LoadConfigItem("idx.cei"), B("core\0config"s));

  // For a missing name, the thrown text names only what precedes the first dot ('idx'), while the
  // ERROR log names the full 'idx.cvs'; a name with no dot appears whole in both.
  ExpectThrows<std::runtime_error>([&] { config->LoadConfigItem("idx.cvs"); },
                                   "Index name 'idx' does not exist in Redis.");
  EXPECT_TRUE(log.Has("ERROR", "Index name 'idx.cvs' does not exist in Redis."));
  ExpectThrows<std::runtime_error>([&] { config->LoadConfigItem("abc"); },
                                   "Index name 'abc' does not exist in Redis.");
  config->DeleteIndex();
}

TEST(RedisKeystore, DeleteIndexLeavesOtherIndexesAlone) {
  zorvex::LogCapture log;
  const uint64_t seed_a = TestRedisSeed();
  const uint64_t seed_b = TestRedisSeed();
  auto config_a = MakeTestRedisKeystore("a", seed_a, StoreRole::kConfig);
  auto config_b = MakeTestRedisKeystore("b", seed_b, StoreRole::kConfig);
  auto data_a = MakeTestRedisKeystore("a", seed_a, StoreRole::kData);
  auto data_b = MakeTestRedisKeystore("b", seed_b, StoreRole::kData);
  // Both indexes keep their configuration items in the same table hash, with names built from the
  // index name plus a suffix.
  for (const char* suffix : {".cei", ".cvs"}) {
    config_a->PushConfigItem(std::string("a") + suffix, B("A"));
    config_b->PushConfigItem(std::string("b") + suffix, B("B"));
  }
  data_a->PushItem(1, B("a1"));
  data_b->PushItem(1, B("b1"));
  ASSERT_TRUE(data_a->PushMap(kMapKey, B("map"), kVersionKey, 0));

  config_a->DeleteIndex();
  data_a->DeleteIndex();
  EXPECT_TRUE(log.Has("INFO", "Index successfully deleted from Redis"));
  EXPECT_FALSE(config_a->ConfigItemExists("a.cei"));
  EXPECT_FALSE(config_a->ConfigItemExists("a.cvs"));
  EXPECT_EQ(config_b->LoadConfigItem("b.cei"), B("B"));
  EXPECT_EQ(config_b->LoadConfigItem("b.cvs"), B("B"));
  EXPECT_EQ(data_a->CountItems(), 0u);
  EXPECT_EQ(data_a->GetMap(kMapKey, kVersionKey), std::make_pair(Bytes(), uint64_t{0}));
  EXPECT_EQ(data_b->GetItem(1), B("b1"));

  log.Clear();
  // Deleting a second time finds nothing, which is reported as warnings rather than thrown.
  config_a->DeleteIndex();
  data_a->DeleteIndex();
  const std::string table = zorvex::testing::ProcessRedisTable();
  EXPECT_TRUE(log.Has("WARNING", "No table found with name " + table + " to delete."));
  // The test expects exactly two such warnings, each naming seed_a + 3 in decimal.
  EXPECT_EQ(log.Count("WARNING", "No index found with name " + std::to_string(seed_a + 3) +
                                     " to delete."),
            2);
  config_b->DeleteIndex();
  data_b->DeleteIndex();
}

TEST(RedisKeystore, StoresSeeOnlyTheirOwnIdentity) {
  const uint64_t seed = TestRedisSeed();
  auto index = MakeTestRedisKeystore("idx", seed, StoreRole::kIndex);
  auto data = MakeTestRedisKeystore("idx", seed, StoreRole::kData);
  // Same seed and role as `data`, so it sees data's writes; `index` shares the seed but not the
  // role and stays separate.
  auto same_as_data = MakeTestRedisKeystore("idx", seed, StoreRole::kData);
  index->PushItem(1, B("index"));
  EXPECT_EQ(data->GetItem(1), Bytes());
  data->PushItem(1, B("data"));
  EXPECT_EQ(same_as_data->GetItem(1), B("data"));  // one identity on one server is one store
  data->DeleteIndex();
  // Deleting the data identity leaves the index identity's hash untouched.
  EXPECT_EQ(index->GetItem(1), B("index"));
  index->DeleteIndex();
}

// A key holding another type makes the server refuse the command: that is a
// failure, not a stored or absent value, and the store stays usable.
TEST(RedisKeystore, ServerErrorsFailTheOperation) {
  zorvex::LogCapture log;
  const uint64_t seed = TestRedisSeed();
  auto store = MakeTestRedisKeystore("idx", seed, StoreRole::kIndex);
  RawRedis raw(TestRedisAddress());
  const std::string hash = IdentityBytes(seed);
  // Turning the value hash into a plain string makes every hash command on it fail with WRONGTYPE.
  raw.Command("SET %b %s", hash.data(), hash.size(), "not a hash");
  const std::string wrong_type =
      ": WRONGTYPE Operation against a key holding the wrong kind of value";
  struct Case {
    std::string message;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"HSET command failed", [&] { store->PushItem(1, B("x")); }},
      {"HSET command failed in batch execution",
       [&] { store->BatchPushItems({1, 2, 3}, {B("x"), B("y"), B("z")}); }},
      {"HSET command failed in batch execution",
       [&] { store->BatchPushFixedItems({1, 2}, ByteMatrix(2, 8)); }},
      {"HGET command failed", [&] { store->GetItem(1); }},
      {"HMGET command failed", [&] { store->BatchGetItems({1, 2}); }},
      {"HMGET command failed", [&] { store->BatchGetVariable({1, 2}); }},
      {"HDEL command failed", [&] { store->DeleteItem(1); }},
      {"HDEL command failed", [&] { store->BatchDeleteItems({1, 2}); }},
      {"HLEN command failed", [&] { store->CountItems(); }},
      {"HKEYS command failed", [&] { store->GetAllKeys(); }},
  };
  for (const Case& c : cases) {
    // Each thrown and logged message is the store's own prefix followed by the server's error
    // text.
    ExpectThrows<std::runtime_error>(c.call, c.message + wrong_type);
    EXPECT_TRUE(log.Has("ERROR", c.message + wrong_type));
    // Every reply of a failed pipeline was read: the next answer is its own.
    EXPECT_EQ(store->GetMap(kMapKey, kVersionKey), std::make_pair(Bytes(), uint64_t{0}));
  }
  // The value hash name now holds a string, so the test removes it with a raw DEL instead of
  // DeleteIndex.
  raw.Command("DEL %b", hash.data(), hash.size());
}

}  // namespace
}  // namespace zorvex::internal::backing_store
