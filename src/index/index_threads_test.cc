// One EncryptedIndex object called from several threads at once, as the
// Python module does with the interpreter lock released: every query answers
// as a sequential run does and no upsert is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "index/testing/index_fixture.h"

namespace zorvex::testing {
namespace {

constexpr uint64_t kDimension = 16;
constexpr size_t kThreads = 4;
// Many small rounds: every round is a chance for two threads to meet inside
// the index.
constexpr size_t kRounds = 150;
constexpr size_t kBatch = 5;
constexpr uint64_t kTopK = 10;

// A thread's round of new items, far from every query so that the queries'
// answers stay those of the base items.
Items FarItems(size_t thread, size_t round) {
  const std::string prefix = "t" + std::to_string(thread) + "-r" + std::to_string(round) + "-";
  const auto seed = static_cast<uint32_t>(100 + thread * kRounds + round);
  Items items = RandomItems(kBatch, kDimension, seed, prefix);
  for (float& x : items.vectors) x += 1000.0f;
  return items;
}

class IndexThreadsTest : public IndexTest {};

TEST_F(IndexThreadsTest, OneObjectServesFourThreadsAsASequentialRunDoes) {
  // The real in-memory stores and a list cache: what several threads would
  // race on without the object's own lock.
  IndexIVFFlat config(kDimension);
  auto index = EncryptedIndex::Create("threads", TestIndexKey(), config,
                                      IndexParams("threads", kDimension, 4, Location::MEMORY),
                                      log_.logger(), telemetry_);
  const Items base = RandomItems(1000, kDimension, 7);
  Upsert(*index, base);
  const Items queries = RandomItems(8, kDimension, 8, "q-", false);
  const internal::QueryResults sequential = index->Query(queries.View(), Probing(kTopK, 0));
  ExpectBruteForce(sequential, base, queries, DistanceMetric::Euclidean, kTopK);

  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (size_t r = 0; r < kRounds; ++r) {
          const Items mine = FarItems(t, r);
          Upsert(*index, mine);
          const internal::QueryResults got = index->Query(queries.View(), Probing(kTopK, 0));
          if (got.result_ids != sequential.result_ids || got.distances != sequential.distances) {
            failures[t] = "round " + std::to_string(r) + ": results differ from a sequential run";
            return;
          }
          if (index->Get(mine.ids, {}).size() != mine.size()) {
            failures[t] = "round " + std::to_string(r) + ": own items missing";
            return;
          }
          if (r % 3 == 0) index->Delete({mine.ids[0]});
        }
      } catch (const std::exception& e) {
        failures[t] = e.what();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;

  // Every upsert's list entries were counted: none was lost to another thread.
  EXPECT_EQ(index->GetNumVectors(), base.size() + kThreads * kRounds * kBatch);
  std::vector<std::string> stored = base.ids;
  for (size_t t = 0; t < kThreads; ++t) {
    for (size_t r = 0; r < kRounds; ++r) {
      const Items mine = FarItems(t, r);
      stored.insert(stored.end(), mine.ids.begin() + (r % 3 == 0 ? 1 : 0), mine.ids.end());
    }
  }
  std::vector<std::string> listed = index->ListIDs();
  std::sort(stored.begin(), stored.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, stored);
}

}  // namespace
}  // namespace zorvex::testing
