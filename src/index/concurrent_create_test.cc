// Several objects, each with its own store connections as separate processes
// hold them, create one index name at once, then fix its dimension at once
// with their first upserts: one creator and one dimension win, every other
// is refused with the usual message, over each store kind that can be shared.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backing_store/testing/postgres_test_tables.h"
#include "backing_store/testing/redis_test_support.h"
#include "base/testing/scratch_dir.h"
#include "index/testing/index_fixture.h"

namespace zorvex::testing {
namespace {

constexpr int kObjects = 6;

class ConcurrentCreate : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string& kind = GetParam();
    if (kind == "sqlite") {
      location_ = config_location_ =
          DBConfig(Location::SQLITE, "zv_race", scratch_.path() + "/race.db");
    } else if (kind == "postgres") {
      if (internal::backing_store::TestPostgresDsn() == nullptr) {
        GTEST_SKIP() << "ZV_TEST_POSTGRES is not set: run with `make test`";
      }
      tables_ = std::make_unique<internal::backing_store::PostgresTestTables>();
      location_ = tables_->Location(internal::backing_store::StoreRole::kIndex);
      config_location_ = tables_->Location(internal::backing_store::StoreRole::kConfig);
    } else {
      location_ = config_location_ = TestRedisLocation(ProcessRedisTable());
    }
    // Redis tables are shared by the tests of this process: a name of this test's own.
    name_ = "race-" + std::to_string(std::random_device{}());
  }

  EncryptedIndex::IndexCoreParams Params(uint64_t dimension) const {
    EncryptedIndex::IndexCoreParams params = IndexParams(name_, dimension);
    params.index_location = params.items_location = params.data_location = location_;
    params.config_location = config_location_;
    return params;
  }

  // Runs `body(i)` for every object i in its own thread, all released at once.
  static void AtOnce(const std::function<void(int)>& body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kObjects; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready < kObjects) std::this_thread::yield();
        body(i);
      });
    }
    for (std::thread& thread : threads) thread.join();
  }

  LogCapture log_;
  ScratchDir scratch_;
  std::unique_ptr<internal::backing_store::PostgresTestTables> tables_;
  DBConfig location_;
  DBConfig config_location_;
  std::string name_;
};

TEST_P(ConcurrentCreate, OneCreatorAndOneDimensionWin) {
  std::vector<std::string> outcome(kObjects);
  AtOnce([&](int i) {
    try {
      // Created without a dimension: the first upserts fix it.
      EncryptedIndex::Create(name_, TestIndexKey(), IndexIVFFlat(), Params(0), log_.logger(),
                             nullptr);
      outcome[i] = "created";
    } catch (const std::exception& e) {
      outcome[i] = e.what();
    }
  });
  EXPECT_EQ(std::count(outcome.begin(), outcome.end(), "created"), 1);
  EXPECT_EQ(std::count(outcome.begin(), outcome.end(), "Index name " + name_ + " already exists"),
            kObjects - 1);

  // Half the objects bring vectors of dimension 8, half of dimension 12.
  std::vector<std::unique_ptr<EncryptedIndex>> objects;
  for (int i = 0; i < kObjects; ++i) {
    objects.push_back(
        EncryptedIndex::Load(name_, TestIndexKey(), Params(0), log_.logger(), nullptr));
  }
  const auto dimension_of = [](int i) -> uint64_t { return i % 2 == 0 ? 8 : 12; };
  std::vector<std::string> upserted(kObjects);
  AtOnce([&](int i) {
    const Items items = RandomItems(20, dimension_of(i), i, "o" + std::to_string(i) + "-");
    try {
      Upsert(*objects[i], items);
      upserted[i] = "stored";
    } catch (const std::exception& e) {
      upserted[i] = e.what();
    }
  });
  const uint64_t fixed =
      EncryptedIndex::Load(name_, TestIndexKey(), Params(0), log_.logger(), nullptr)->Dimension();
  ASSERT_TRUE(fixed == 8 || fixed == 12) << fixed;
  const uint64_t other = fixed == 8 ? 12 : 8;
  auto reader = EncryptedIndex::Load(name_, TestIndexKey(), Params(0), log_.logger(), nullptr);
  for (int i = 0; i < kObjects; ++i) {
    const std::string first_id = "o" + std::to_string(i) + "-0";
    if (dimension_of(i) == fixed) {
      EXPECT_EQ(upserted[i], "stored") << i;
      EXPECT_EQ(reader->Get({first_id}, {}).size(), 1u) << i;
    } else {
      EXPECT_EQ(upserted[i], "The dimension of the vectors provided (" + std::to_string(other) +
                                 ") doesn't match the index configuration (" +
                                 std::to_string(fixed) + ").")
          << i;
      EXPECT_TRUE(reader->Get({first_id}, {}).empty()) << i;
    }
    EXPECT_EQ(objects[i]->Dimension(), fixed) << i;
  }
  EXPECT_EQ(reader->GetNumVectors(), 20u * kObjects / 2);
  reader->DropIndex();
}

INSTANTIATE_TEST_SUITE_P(SharedStores, ConcurrentCreate,
                         ::testing::Values("sqlite", "postgres", "redis"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zorvex::testing
