// What a store learns: a workload with distinctive plaintext (ids, metadata
// strings and numbers, contents, vectors, the index name) is upserted,
// queried, trained, partly deleted and upserted again over each store kind;
// then every byte the store holds is collected and searched for every piece of
// that plaintext, every 16-byte window of every vector as float32, the index
// key and the keys derived from it. The only plaintext a store may hold is the
// pair of configuration item names (index name + ".cei" / ".cvs"), by which
// indexes are listed; they are blanked before the search.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backing_store/memory_keystore.h"
#include "backing_store/postgres_connection.h"
#include "backing_store/testing/postgres_test_tables.h"
#include "backing_store/testing/redis_test_support.h"
#include "base/testing/scratch_dir.h"
#include "crypto/hashing.h"
#include "index/testing/index_fixture.h"
#include "index/testing/plaintext_needles.h"

namespace zorvex::testing {
namespace {

namespace store = internal::backing_store;

constexpr uint64_t kDimension = 8;
constexpr size_t kItems = 10000;  // enough to train

std::string Raw(const void* data, size_t size) {
  return std::string(static_cast<const char*>(data), size);
}

// The items of one upsert round: vectors around 8 centres, and for item i
// (version v) metadata {"city": "leakcity-<i>-v<v>-zq", "n": 7770000 + i + v/4,
// "tag": "t<i % 3>"} and contents "leak-contents-<i>-v<v>-body".
struct Workload {
  Items items;
  std::vector<internal::Bytes> contents;
  std::vector<double> numbers;
  std::vector<std::string> cities;
};

Workload MakeWorkload(const std::vector<size_t>& rows, int version) {
  Workload w;
  const Items all = ClusteredItems(kItems, kDimension, 8, 40 + version, "leak-id-");
  w.items.dimension = kDimension;
  for (size_t i : rows) {
    const std::string tag = std::to_string(i) + "-v" + std::to_string(version);
    w.items.ids.push_back(all.ids[i] + "-qx");
    w.items.vectors.insert(w.items.vectors.end(), all.Row(i), all.Row(i) + kDimension);
    w.cities.push_back("leakcity-" + tag + "-zq");
    w.numbers.push_back(7770000.0 + i + version / 4.0);
    std::ostringstream number;
    number.precision(12);
    number << w.numbers.back();
    w.items.metadata.push_back(R"({"city": ")" + w.cities.back() + R"(", "n": )" + number.str() +
                               R"(, "tag": "t)" + std::to_string(i % 3) + R"("})");
    const std::string contents = "leak-contents-" + tag + "-body";
    w.contents.emplace_back(contents.begin(), contents.end());
  }
  return w;
}

void AddNeedles(const Workload& w, PlaintextNeedles& needles) {
  for (size_t i = 0; i < w.items.size(); ++i) {
    needles.Add(w.items.ids[i], "id " + w.items.ids[i]);
    needles.Add(w.cities[i], "metadata string of " + w.items.ids[i]);
    std::ostringstream text;
    text.precision(12);
    text << w.numbers[i];
    needles.Add(text.str(), "metadata number text of " + w.items.ids[i]);
    needles.Add(Raw(&w.numbers[i], sizeof(double)), "metadata number of " + w.items.ids[i]);
    needles.Add(Raw(w.contents[i].data(), w.contents[i].size()),
                "contents of " + w.items.ids[i]);
    needles.AddWindows(Raw(w.items.Row(i), kDimension * sizeof(float)), 16,
                       "vector window of " + w.items.ids[i]);
  }
}

void AddKeyNeedles(const std::string& name, PlaintextNeedles& needles) {
  const internal::Key32 key = TestIndexKey();
  const auto add = [&](const internal::Digest32& bytes, const std::string& what) {
    needles.AddWindows(Raw(bytes.data(), bytes.size()), 16, what);
  };
  add(key, "index key");
  add(internal::HmacSha3(key, name + ".data"), "data key");
  add(internal::HmacSha3(key, name + ".content"), "content key");
  add(internal::HmacSha3(key, name + ".centroid_metadata"), "centroid-metadata key");
  add(internal::HmacSha3(key, name), "hashed index name");
  needles.Add(name, "index name");
}

// Stored bytes, by where they were found.
struct Corpus {
  std::vector<std::pair<std::string, std::string>> blobs;
  void Add(std::string where, std::string bytes) { blobs.emplace_back(std::move(where), bytes); }
};

// Runs the workload on an index built from `params` (stores from `build`, or
// the factory); `collect` gathers what the stores hold, with the index open
// and again after it is closed.
void RunWorkload(const std::string& name, EncryptedIndex::IndexCoreParams params,
                 const EncryptedIndex::StoreBuilder& build, PlaintextNeedles& needles,
                 const std::function<void(Corpus&)>& collect, Corpus& corpus) {
  LogCapture log;
  std::vector<size_t> all(kItems);
  for (size_t i = 0; i < kItems; ++i) all[i] = i;
  std::vector<size_t> deleted;
  std::vector<size_t> again;
  for (size_t i = 0; i < kItems; i += 4) {
    deleted.push_back(i);
    if (i % 8 == 0) again.push_back(i);
  }
  const Workload first = MakeWorkload(all, 1);
  const Workload second = MakeWorkload(again, 2);
  AddNeedles(first, needles);
  AddNeedles(second, needles);
  AddKeyNeedles(name, needles);

  IndexIVFFlat config(kDimension);
  auto index = EncryptedIndex::Create(name, TestIndexKey(), config, params, log.logger(), nullptr,
                                      build);
  for (size_t begin = 0; begin < kItems; begin += 2500) {
    const size_t end = begin + 2500;
    index->Upsert(std::vector<std::string>(first.items.ids.begin() + begin,
                                           first.items.ids.begin() + end),
                  internal::EmbeddingMatrix{end - begin, kDimension, first.items.Row(begin)},
                  std::vector<internal::Bytes>(first.contents.begin() + begin,
                                               first.contents.begin() + end),
                  std::vector<std::string>(first.items.metadata.begin() + begin,
                                           first.items.metadata.begin() + end));
  }
  const Items queries = first.items.Slice(0, 4);
  EXPECT_EQ(index->Query(queries.View(), Probing(5, 0, R"({"tag": "t1"})")).n_queries, 4u);
  index->TrainIndex(TrainParams());
  ASSERT_TRUE(index->IsTrained());
  index->Query(queries.View(), Probing(5, 2, R"({"city": {"$regex": "^leakcity-1"}})"));

  std::vector<std::string> gone;
  for (size_t i : deleted) gone.push_back(first.items.ids[i]);
  index->Delete(gone);
  index->Upsert(second.items.ids, second.items.View(), second.contents, second.items.metadata);
  EXPECT_EQ(index->Get({second.items.ids[0]}, {}).size(), 1u);
  index->Query(queries.View(), Probing(5, 2));
  EXPECT_EQ(index->ListIDs().size(), kItems - deleted.size() + again.size());

  collect(corpus);
  index.reset();
  collect(corpus);
}

// Searches the corpus with the configuration item names blanked; returns the
// hits and counts the names blanked.
std::vector<std::string> Hits(const std::string& name, const PlaintextNeedles& needles,
                              Corpus& corpus, size_t& config_names) {
  std::vector<std::string> hits;
  for (auto& [where, bytes] : corpus.blobs) {
    for (const std::string& allowed : {name + ".cei", name + ".cvs"}) {
      for (size_t at = bytes.find(allowed); at != std::string::npos;
           at = bytes.find(allowed, at)) {
        bytes.replace(at, allowed.size(), allowed.size(), '\0');
        ++config_names;
      }
    }
    needles.Search(bytes, where, hits);
  }
  return hits;
}

// `keeps_config_items`: the store holds the configuration items, whose names
// the collectors must then have found, or they did not see the stored bytes.
void ExpectNoLeak(const std::string& name, const PlaintextNeedles& needles, Corpus& corpus,
                  bool keeps_config_items) {
  ASSERT_FALSE(corpus.blobs.empty());
  size_t total = 0;
  for (const auto& blob : corpus.blobs) total += blob.second.size();
  // Every item left a record: a collector that found nothing would prove nothing.
  EXPECT_GT(total, kItems * (kDimension * sizeof(float) + 28));
  size_t config_names = 0;
  const std::vector<std::string> hits = Hits(name, needles, corpus, config_names);
  EXPECT_TRUE(hits.empty()) << hits.size() << " hits, the first: " << hits.front();
  if (keeps_config_items) {
    EXPECT_GE(config_names, 2u);
  } else {
    EXPECT_EQ(config_names, 0u);
  }
}

TEST(LeakScan, MemoryStoresHoldNoPlaintext) {
  const std::string name = "leakscan-index-name-memory";
  std::vector<store::MemoryKeystore*> stores;  // owned by the index while it lives
  const auto build = [&](const DBConfig&, const std::string& index_name, uint64_t seed,
                         store::StoreRole role) {
    auto made = std::make_unique<store::MemoryKeystore>(index_name, seed, role);
    stores.push_back(made.get());
    return made;
  };
  PlaintextNeedles needles;
  Corpus corpus;
  bool open = true;
  RunWorkload(name, IndexParams(name, kDimension, 0, Location::MEMORY), build, needles,
              [&](Corpus& out) {
                if (!open) return;  // memory stores go with the index
                open = false;
                for (const store::MemoryKeystore* s : stores) {
                  s->VisitEntries([&](uint64_t key, const internal::Bytes& value) {
                    out.Add("memory key", Raw(&key, sizeof(key)));
                    out.Add("memory value", Raw(value.data(), value.size()));
                  });
                }
              },
              corpus);
  ExpectNoLeak(name, needles, corpus, false);
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(LeakScan, FileStoreHoldsNoPlaintext) {
  const std::string name = "leakscan-index-name-file";
  ScratchDir dir;
  const std::string path = dir.File("index.db");
  EncryptedIndex::IndexCoreParams params = IndexParams(name, kDimension);
  params.index_location = params.config_location = params.items_location =
      params.data_location = DBConfig(Location::SQLITE, std::nullopt, path);
  PlaintextNeedles needles;
  Corpus corpus;
  RunWorkload(name, params, {}, needles,
              [&](Corpus& out) {
                for (const char* suffix : {"", "-wal", "-journal", "-shm"}) {
                  out.Add(path + suffix, FileBytes(path + suffix));
                }
              },
              corpus);
  ExpectNoLeak(name, needles, corpus, true);
}

// Every field of every row of every table of the test database, as the server
// sends it in binary form (bytea and text as they are stored).
void CollectPostgres(store::PostgresConnection& sql, Corpus& out) {
  const store::PgResult tables = sql.Exec(
      "SELECT quote_ident(schemaname) || '.' || quote_ident(tablename) FROM pg_tables "
      "WHERE schemaname NOT IN ('pg_catalog', 'information_schema');",
      store::PgParams());
  ASSERT_TRUE(tables.tuples_ok()) << tables.error();
  for (int t = 0; t < tables.rows(); ++t) {
    const std::string table = tables.text(t, 0);
    const store::PgResult rows = sql.Exec("SELECT * FROM " + table + ";", store::PgParams(), true);
    if (!rows.tuples_ok()) continue;  // a table another test dropped meanwhile
    for (int r = 0; r < rows.rows(); ++r) {
      for (int c = 0; c < rows.columns(); ++c) {
        if (!rows.is_null(r, c)) out.Add(table, Raw(rows.value(r, c), rows.length(r, c)));
      }
    }
  }
}

TEST(LeakScan, PostgresHoldsNoPlaintext) {
  if (store::TestPostgresDsn() == nullptr) GTEST_SKIP() << "no PostgreSQL test server";
  const std::string name = "leakscan-index-name-postgres";
  store::PostgresTestTables tables;
  EncryptedIndex::IndexCoreParams params = IndexParams(name, kDimension);
  params.index_location = params.items_location = params.data_location =
      tables.Location(store::StoreRole::kIndex);
  params.config_location = tables.Location(store::StoreRole::kConfig);
  store::PostgresConnection sql(tables.dsn());
  PlaintextNeedles needles;
  Corpus corpus;
  RunWorkload(name, params, {}, needles, [&](Corpus& out) { CollectPostgres(sql, out); },
              corpus);
  ExpectNoLeak(name, needles, corpus, true);
}

// Every key of the test database with every field, member and value under it.
void CollectRedis(RawRedis& redis, Corpus& out) {
  std::string cursor = "0";
  do {
    Reply page = redis.Command("SCAN %s COUNT 1000", cursor.c_str());
    ASSERT_EQ(page->type, REDIS_REPLY_ARRAY);
    cursor.assign(page->element[0]->str, page->element[0]->len);
    const redisReply* keys = page->element[1];
    for (size_t k = 0; k < keys->elements; ++k) {
      const std::string key(keys->element[k]->str, keys->element[k]->len);
      out.Add("redis key", key);
      Reply type = redis.Command("TYPE %b", key.data(), key.size());
      const std::string kind(type->str, type->len);
      Reply values = kind == "hash"   ? redis.Command("HGETALL %b", key.data(), key.size())
                     : kind == "string" ? redis.Command("GET %b", key.data(), key.size())
                     : kind == "list"   ? redis.Command("LRANGE %b 0 -1", key.data(), key.size())
                     : kind == "set"    ? redis.Command("SMEMBERS %b", key.data(), key.size())
                                        : redis.Command("ZRANGE %b 0 -1 WITHSCORES", key.data(),
                                                        key.size());
      if (values->type == REDIS_REPLY_STRING) out.Add(key, Raw(values->str, values->len));
      for (size_t e = 0; values->type == REDIS_REPLY_ARRAY && e < values->elements; ++e) {
        out.Add(key, Raw(values->element[e]->str, values->element[e]->len));
      }
    }
  } while (cursor != "0");
}

TEST(LeakScan, RedisHoldsNoPlaintext) {
  if (std::getenv("ZV_TEST_REDIS_HOST") == nullptr) GTEST_SKIP() << "no Redis test server";
  // Redis keeps an index's values under hashes named by the index's identity, whatever the
  // table, so a fixed name would meet an earlier run's index on the same server.
  const std::string name = "leakscan-index-name-redis-" + std::to_string(TestRedisSeed());
  EncryptedIndex::IndexCoreParams params = IndexParams(name, kDimension);
  params.index_location = params.config_location = params.items_location =
      params.data_location = TestRedisLocation(TestRedisTable());
  RawRedis redis(TestRedisAddress());
  PlaintextNeedles needles;
  Corpus corpus;
  RunWorkload(name, params, {}, needles, [&](Corpus& out) { CollectRedis(redis, out); }, corpus);
  ExpectNoLeak(name, needles, corpus, true);
}

}  // namespace
}  // namespace zorvex::testing
