// One whole index lifecycle (create, upsert, query, train, query, get, delete,
// query, drop) over each real store kind, built by the store factory from the
// locations as the Client builds them, checked step by step against a plain
// brute force and against the same run over the test stores in memory.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backing_store/testing/postgres_test_tables.h"
#include "backing_store/testing/redis_test_support.h"
#include "index/testing/index_fixture.h"

namespace zorvex::testing {
namespace {

constexpr uint64_t kDimension = 16;
constexpr size_t kItems = 10000;
constexpr size_t kTopK = 10;

// What one run saw: the ids of every query row of every step, in order.
using Transcript = std::vector<std::vector<std::string>>;

class StoreLifecycle;

struct StoreKind {
  std::string name;
  // The locations of the index, items and data stores, and of the config
  // store; Location::NONE when the kind's server is not configured.
  std::function<std::pair<DBConfig, DBConfig>(StoreLifecycle&)> locations;
};

class StoreLifecycle : public ::testing::TestWithParam<StoreKind> {
 public:
  // Tables of this test's own, dropped when it ends.
  internal::backing_store::PostgresTestTables& postgres_tables() {
    if (!postgres_tables_) {
      postgres_tables_ = std::make_unique<internal::backing_store::PostgresTestTables>();
    }
    return *postgres_tables_;
  }

 protected:
  // Runs the lifecycle; `builder` empty means the stores come from the factory.
  Transcript Run(const DBConfig& location, const DBConfig& config_location,
                 const EncryptedIndex::StoreBuilder& builder, const std::string& name) {
    const Items items = ClusteredItems(kItems, kDimension, 8, 7);
    const Items queries = ClusteredItems(20, kDimension, 8, 8, "q-");
    EncryptedIndex::IndexCoreParams params = IndexParams(name, kDimension, 0, location.location);
    params.index_location = params.items_location = params.data_location = location;
    params.config_location = config_location;
    Transcript transcript;
    auto record = [&](const internal::QueryResults& results,
                      const std::function<bool(size_t)>& keep) {
      ExpectBruteForce(results, items, queries, DistanceMetric::Euclidean, kTopK, keep);
      for (size_t q = 0; q < queries.size(); ++q) transcript.push_back(RowIds(results, q));
    };

    auto index = EncryptedIndex::Create(name, TestIndexKey(), IndexIVFFlat(kDimension), params,
                                        log_.logger(), nullptr, builder);
    UpsertInBatches(*index, items, 2500);
    EXPECT_EQ(index->GetNumVectors(), kItems);
    record(index->Query(queries.View(), Probing(kTopK, 0)), nullptr);

    index->TrainIndex(TrainParams());
    EXPECT_TRUE(index->IsTrained());
    const uint64_t lists = index->NLists();
    EXPECT_EQ(lists, 8u);
    record(index->Query(queries.View(), Probing(kTopK, lists)), nullptr);

    const std::vector<GetResult> got = index->Get({"item-3", "missing", "item-9999"}, {});
    EXPECT_EQ(got.size(), 2u);
    if (got.size() == 2) {
      EXPECT_EQ(got[0].id, "item-3");
      EXPECT_EQ(got[0].vector, std::vector<float>(items.Row(3), items.Row(3) + kDimension));
      EXPECT_EQ(got[1].id, "item-9999");
    }

    // Every third item goes; no query may see it again.
    std::vector<std::string> gone;
    std::set<size_t> gone_rows;
    for (size_t i = 0; i < kItems; i += 3) {
      gone.push_back(items.ids[i]);
      gone_rows.insert(i);
    }
    index->Delete(gone);
    EXPECT_TRUE(index->Get({items.ids[0]}, {}).empty());
    record(index->Query(queries.View(), Probing(kTopK, lists)),
           [&](size_t i) { return gone_rows.count(i) == 0; });

    // A second object over the same stored index answers the same.
    auto reloaded = EncryptedIndex::Load(name, TestIndexKey(), params, log_.logger(), nullptr,
                                         builder);
    EXPECT_TRUE(reloaded->IsTrained());
    EXPECT_EQ(reloaded->ListIDs().size(), kItems - gone.size());
    reloaded.reset();

    index->DropIndex();
    return transcript;
  }

  LogCapture log_;
  std::unique_ptr<internal::backing_store::PostgresTestTables> postgres_tables_;
};

TEST_P(StoreLifecycle, EqualsTheSameRunInMemory) {
  const StoreKind& kind = GetParam();
  const auto [location, config_location] = kind.locations(*this);
  if (location.location == Location::NONE) GTEST_SKIP() << kind.name << " is not configured";

  SharedIndexStores memory;
  const DBConfig test_stores(Location::POSTGRES);
  const Transcript in_memory = Run(test_stores, test_stores, memory.Builder(), "lifecycle");
  const Transcript real = Run(location, config_location, {}, "lifecycle-" + kind.name);
  EXPECT_EQ(real, in_memory);
}

std::pair<DBConfig, DBConfig> RedisLocations(StoreLifecycle&) {
  const DBConfig table = TestRedisLocation(ProcessRedisTable());
  return {table, table};
}

std::pair<DBConfig, DBConfig> PostgresLocations(StoreLifecycle& test) {
  using internal::backing_store::StoreRole;
  if (internal::backing_store::TestPostgresDsn() == nullptr) {
    return {DBConfig(Location::NONE), DBConfig(Location::NONE)};
  }
  auto& tables = test.postgres_tables();
  return {tables.Location(StoreRole::kIndex), tables.Location(StoreRole::kConfig)};
}

INSTANTIATE_TEST_SUITE_P(RealStores, StoreLifecycle,
                         ::testing::Values(StoreKind{"redis", RedisLocations},
                                           StoreKind{"postgres", PostgresLocations}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zorvex::testing
