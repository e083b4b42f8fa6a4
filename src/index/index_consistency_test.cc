// Queries stay true to the stored items however they were changed: deleted,
// written again, repeated in a batch, through this object or another one, with
// the list cache on or off, before and after training, filtered or not. And how
// well automatic probing recalls on clustered data.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "index/index_sizing.h"
#include "index/testing/index_fixture.h"

namespace zorvex::testing {
namespace {

// The items as they stand after deletes and writes, for the brute force.
class Ledger {
 public:
  explicit Ledger(Items items) : items_(std::move(items)) {}
  const Items& items() const { return items_; }

  void Delete(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      const auto it = std::find(items_.ids.begin(), items_.ids.end(), id);
      if (it == items_.ids.end()) continue;
      const size_t i = it - items_.ids.begin();
      items_.ids.erase(it);
      items_.metadata.erase(items_.metadata.begin() + i);
      items_.vectors.erase(items_.vectors.begin() + i * items_.dimension,
                           items_.vectors.begin() + (i + 1) * items_.dimension);
    }
  }
  // Later rows of `batch` win over earlier ones with the same id.
  void Write(const Items& batch) {
    for (size_t b = 0; b < batch.size(); ++b) {
      const auto it = std::find(items_.ids.begin(), items_.ids.end(), batch.ids[b]);
      size_t i = it - items_.ids.begin();
      if (it == items_.ids.end()) {
        items_.ids.push_back(batch.ids[b]);
        items_.metadata.emplace_back();
        items_.vectors.resize(items_.vectors.size() + items_.dimension);
      }
      items_.metadata[i] = batch.metadata[b];
      std::copy(batch.Row(b), batch.Row(b) + batch.dimension,
                items_.vectors.begin() + i * items_.dimension);
    }
  }
  // The ids ranked first for `queries` by the brute force, each once.
  std::vector<std::string> Nearest(const Items& queries, size_t per_query) const {
    std::vector<std::string> ids;
    for (size_t q = 0; q < queries.size(); ++q) {
      for (const std::string& id :
           BruteForce(items_, queries.Row(q), DistanceMetric::Euclidean, per_query).ids) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      }
    }
    return ids;
  }

 private:
  Items items_;
};

// `ids` with the vectors of `queries` (one per id, cycling): written, they
// become the nearest items of those queries.
Items MovedTo(const std::vector<std::string>& ids, const Items& queries) {
  Items moved;
  moved.dimension = queries.dimension;
  for (size_t i = 0; i < ids.size(); ++i) {
    const size_t q = i % queries.size();
    moved.ids.push_back(ids[i]);
    moved.vectors.insert(moved.vectors.end(), queries.Row(q), queries.Row(q) + queries.dimension);
    moved.metadata.push_back(R"({"group": 1, "tag": "t1"})");
  }
  return moved;
}

class ConsistencyTest : public IndexTest {
 protected:
  // Unfiltered and filtered, every list probed, twice (the second time from a warm cache).
  // The probe count is capped to the list count the query finds after catching up
  // with another object's training.
  void ExpectTrue(EncryptedIndex& index, const Ledger& ledger, const Items& queries) {
    constexpr uint64_t kEveryList = 1 << 20;
    const auto tagged = [&](size_t i) {
      return ledger.items().metadata[i].find(R"("t1")") != std::string::npos;
    };
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      ExpectBruteForce(index.Query(queries.View(), Probing(30, kEveryList)), ledger.items(),
                       queries, DistanceMetric::Euclidean, 30);
      ExpectBruteForce(index.Query(queries.View(), Probing(30, kEveryList, R"({"tag": "t1"})")),
                       ledger.items(), queries, DistanceMetric::Euclidean, 30, tagged);
    }
  }
};

TEST_F(ConsistencyTest, NoQueryReturnsADeletedOrStaleItemOrAnIdTwice) {
  Ledger ledger(RandomItems(kMinTrainingItems + 100, 6, 41));
  const Items queries = RandomItems(5, 6, 42, "q-");
  auto cached = Create(6, DistanceMetric::Euclidean, /*cache_lists=*/64);
  UpsertInBatches(*cached, ledger.items(), 5000);
  auto uncached = Load(/*cache_lists=*/0);
  auto expect_both = [&](const std::string& stage) {
    SCOPED_TRACE(stage + ", cached object");
    ExpectTrue(*cached, ledger, queries);
    SCOPED_TRACE(stage + ", uncached object");
    ExpectTrue(*uncached, ledger, queries);
  };
  expect_both("as written");

  // Each round changes the index through one object and checks both: deletes
  // what the queries ranked first, moves other items next to the queries, and
  // writes a batch that repeats an id.
  auto change = [&](EncryptedIndex& through, const std::string& round) {
    const std::vector<std::string> nearest = ledger.Nearest(queries, 3);
    const std::vector<std::string> doomed(nearest.begin(), nearest.begin() + 6);
    through.Delete(doomed);
    ledger.Delete(doomed);
    std::vector<std::string> movers;
    for (size_t i = 0; i < 5; ++i) movers.push_back(ledger.items().ids[100 + 37 * i]);
    const Items moved = MovedTo(movers, queries);
    Upsert(through, moved);
    ledger.Write(moved);
    Items repeated = RandomItems(3, 6, 43, round + "-twice-");
    repeated.ids[2] = repeated.ids[0];
    Upsert(through, repeated);
    ledger.Write(repeated);
  };
  change(*cached, "own");
  expect_both("changed through the cached object");

  uncached->TrainIndex({});
  ASSERT_TRUE(uncached->IsTrained());
  expect_both("trained");

  // The cached object's cache is warm; the changes come through the other one.
  change(*uncached, "elsewhere");
  expect_both("changed through the other object");
  EXPECT_EQ(cached->GetNumVectors(), uncached->GetNumVectors());
}

TEST_F(ConsistencyTest, AWarmCacheLearnsOfChangesElsewhereAndRefetchesOnlyWhatChanged) {
  // Enough items that training still has its minimum after the deletes below.
  Ledger ledger(RandomItems(kMinTrainingItems + 400, 4, 44));
  auto writer = Create(4);
  UpsertInBatches(*writer, ledger.items(), 5000);
  writer->TrainIndex({});
  auto reader = Load(/*cache_lists=*/64);
  const Items query = RandomItems(1, 4, 45, "q-");
  auto ask = [&] {
    const auto results = reader->Query(query.View(), Probing(10, 8));
    ExpectBruteForce(results, ledger.items(), query, DistanceMetric::Euclidean, 10);
    return RowIds(results, 0);
  };
  const std::string first = ask().front();
  log_.Clear();
  ask();
  EXPECT_FALSE(log_.Has("INFO", "Retrieving encrypted hash IDs")) << "served from the cache";

  writer->Delete({first});
  ledger.Delete({first});
  log_.Clear();
  EXPECT_NE(ask().front(), first);
  EXPECT_TRUE(log_.Has("INFO", "Generating query tokens for 1 cache misses"))
      << "only the list that held the deleted item is fetched again";

  const Items moved = MovedTo({ledger.items().ids[4321]}, query);
  Upsert(*writer, moved);
  ledger.Write(moved);
  EXPECT_EQ(ask().front(), moved.ids[0]);

  // More changes than the log keeps: the reader starts over.
  std::vector<std::string> many(ledger.items().ids.begin() + 1000,
                                ledger.items().ids.begin() + 1300);
  writer->Delete(many);
  ledger.Delete(many);
  log_.Clear();
  ask();
  EXPECT_TRUE(log_.Has("INFO", "Generating query tokens for 8 cache misses"));

  TrainParams four;
  four.n_lists = 4;
  writer->TrainIndex(four);
  ask();
  EXPECT_EQ(reader->NLists(), 4u);
}

// Every object keeps the tokens of the lists it queried, and a list cache
// smaller than the probe count evicts lists while a query still ranks them.
// Training here and elsewhere, to more and to fewer lists, growth and deletes
// through another object: every answer stays the brute force.
TEST_F(ConsistencyTest, TokenCachesAndInPlaceReadsStayTrueThroughTraining) {
  Ledger ledger(RandomItems(kMinTrainingItems, 4, 46));
  auto a = Create(4);
  UpsertInBatches(*a, ledger.items(), 5000);
  auto b = Load();
  auto small_cache = Load(/*cache_lists=*/2);
  const Items queries = RandomItems(3, 4, 47, "q-");
  const auto expect_all = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (EncryptedIndex* index : {a.get(), b.get(), small_cache.get()}) {
      ExpectTrue(*index, ledger, queries);
    }
  };
  expect_all("untrained");

  TrainParams eight;
  eight.n_lists = 8;
  a->TrainIndex(eight);
  expect_all("trained by a");

  const Items extra = RandomItems(300, 4, 48, "extra-");
  Upsert(*b, extra);
  ledger.Write(extra);
  expect_all("lists grown through b");

  TrainParams four;
  four.n_lists = 4;
  b->TrainIndex(four);
  EXPECT_EQ(a->NLists(), 8u) << "a has not caught up yet";
  expect_all("trained again by b, to fewer lists");

  const std::vector<std::string> gone(ledger.items().ids.begin(), ledger.items().ids.begin() + 40);
  small_cache->Delete(gone);
  ledger.Delete(gone);
  expect_all("deleted through the small cache's object");
}

TEST_F(ConsistencyTest, RecallOnClusteredDataWithAutomaticProbes) {
  const Items items = ClusteredItems(12000, 16, 64, 51);
  auto index = Create(16, DistanceMetric::Euclidean, /*cache_lists=*/16);
  UpsertInBatches(*index, items, 6000);
  index->TrainIndex({});
  ASSERT_EQ(index->NLists(), 8u);

  // Queries near stored items, off by a little noise.
  Items queries;
  queries.dimension = 16;
  std::mt19937 gen(52);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (size_t q = 0; q < 200; ++q) {
    queries.ids.push_back("q-" + std::to_string(q));
    for (uint64_t t = 0; t < 16; ++t) queries.vectors.push_back(items.Row(q * 59)[t] + noise(gen));
  }
  std::vector<std::vector<std::string>> truth;
  for (size_t q = 0; q < queries.size(); ++q) {
    truth.push_back(BruteForce(items, queries.Row(q), DistanceMetric::Euclidean, 10).ids);
  }
  auto recall_at_10 = [&](const QueryParams& params) {
    const auto results = index->Query(queries.View(), params);
    size_t hits = 0;
    for (size_t q = 0; q < queries.size(); ++q) {
      const std::vector<std::string> row = RowIds(results, q);
      for (size_t j = 0; j < std::min<size_t>(10, row.size()); ++j) {
        hits += std::count(truth[q].begin(), truth[q].end(), row[j]);
      }
    }
    return static_cast<double>(hits) / (10.0 * queries.size());
  };

  std::cout << "[ recall@10 ] 12000 clustered vectors of 16 dimensions in 8 lists, "
            << queries.size() << " queries\n";
  for (uint64_t top_k : {10, 100}) {
    std::cout << "  automatic probes, top_k " << top_k << " ("
              << AutomaticProbeCount(top_k, 8, items.size()) << " lists): "
              << recall_at_10(Probing(top_k, 0)) << "\n";
  }
  std::vector<double> by_probes;
  for (uint64_t probes = 1; probes <= 8; ++probes) {
    by_probes.push_back(recall_at_10(Probing(10, probes)));
    std::cout << "  n_probes " << probes << ": " << by_probes.back() << "\n";
  }
  const auto enough =
      std::find_if(by_probes.begin(), by_probes.end(), [](double r) { return r >= 0.95; });
  std::cout << "  recall@10 >= 0.95 from n_probes " << (enough - by_probes.begin()) + 1 << "\n";
  EXPECT_EQ(by_probes.back(), 1.0) << "every list probed is exhaustive";
  EXPECT_TRUE(std::is_sorted(by_probes.begin(), by_probes.end())) << "more lists, fewer misses";
}

}  // namespace
}  // namespace zorvex::testing
