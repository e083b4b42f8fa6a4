// Index test support (tests only): EncryptedIndex objects over stores that
// outlive them, as a database does (TestKeystore), optionally failing the Nth
// write (FailingKeystore), several objects per stored index as several
// processes would have; items made from seeded random vectors; and a plain
// double-precision brute force to check query results against. Not
// thread-safe.
#ifndef ZORVEX_INDEX_TESTING_INDEX_FIXTURE_H_
#define ZORVEX_INDEX_TESTING_INDEX_FIXTURE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backing_store/testing/failing_keystore.h"
#include "backing_store/testing/test_keystore.h"
#include "base/testing/log_capture.h"
#include "compute/testing/compute_test_util.h"
#include "index/encrypted_index.h"

namespace zorvex::testing {

namespace store = zorvex::internal::backing_store;

inline EncryptedIndex::Key32 TestIndexKey() {
  EncryptedIndex::Key32 key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(3 * i + 1);
  return key;
}

// Items as a test inserted them, kept in plain form for the oracle.
struct Items {
  uint64_t dimension = 0;
  std::vector<std::string> ids;
  std::vector<float> vectors;  // size ids.size() * dimension
  std::vector<std::string> metadata;

  size_t size() const { return ids.size(); }
  internal::EmbeddingMatrix View() const {
    return internal::EmbeddingMatrix{ids.size(), dimension, vectors.data()};
  }
  const float* Row(size_t i) const { return vectors.data() + i * dimension; }
  // Item `i` of `from` (same dimension) added at the end, with its metadata
  // when `from` has metadata.
  void Append(const Items& from, size_t i) {
    ids.push_back(from.ids[i]);
    vectors.insert(vectors.end(), from.Row(i), from.Row(i) + dimension);
    if (!from.metadata.empty()) metadata.push_back(from.metadata[i]);
  }
  Items Slice(size_t begin, size_t end) const {
    Items part;
    part.dimension = dimension;
    part.ids.assign(ids.begin() + begin, ids.begin() + end);
    part.vectors.assign(vectors.begin() + begin * dimension, vectors.begin() + end * dimension);
    if (!metadata.empty()) part.metadata.assign(metadata.begin() + begin, metadata.begin() + end);
    return part;
  }
};

// n items "<prefix><i>" with standard normal vectors; item i's metadata is
// {"group": i % 5, "tag": "t<i % 3>"} when `with_metadata`.
inline Items RandomItems(size_t n, uint64_t dimension, uint32_t seed,
                         const std::string& prefix = "item-", bool with_metadata = true) {
  Items items;
  items.dimension = dimension;
  items.vectors = RandomVectors(n, dimension, seed);
  for (size_t i = 0; i < n; ++i) {
    items.ids.push_back(prefix + std::to_string(i));
    if (with_metadata) {
      items.metadata.push_back(R"({"group": )" + std::to_string(i % 5) + R"(, "tag": "t)" +
                               std::to_string(i % 3) + R"("})");
    }
  }
  return items;
}

// n items around `clusters` well-separated centres (spread 0.1 against
// centres drawn with spread 3), so that lists found by training hold clusters.
inline Items ClusteredItems(size_t n, uint64_t dimension, size_t clusters, uint32_t seed,
                            const std::string& prefix = "item-") {
  std::mt19937 gen(seed);
  std::normal_distribution<float> centre(0.0f, 3.0f);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> centres(clusters * dimension);
  for (float& x : centres) x = centre(gen);
  Items items;
  items.dimension = dimension;
  for (size_t i = 0; i < n; ++i) {
    items.ids.push_back(prefix + std::to_string(i));
    const float* c = &centres[(i % clusters) * dimension];
    for (uint64_t t = 0; t < dimension; ++t) items.vectors.push_back(c[t] + noise(gen));
  }
  return items;
}

inline void Upsert(EncryptedIndex& index, const Items& items) {
  index.Upsert(items.ids, items.View(), {}, items.metadata);
}

// Upserts in batches of `batch` items.
inline void UpsertInBatches(EncryptedIndex& index, const Items& items, size_t batch) {
  for (size_t begin = 0; begin < items.size(); begin += batch) {
    Upsert(index, items.Slice(begin, std::min(items.size(), begin + batch)));
  }
}

// The k nearest items (ids in order, distances) by a double-precision plain
// loop over the items `keep` accepts; ties broken by id.
struct Nearest {
  std::vector<std::string> ids;
  std::vector<double> distances;
};
inline Nearest BruteForce(const Items& items, const float* query, DistanceMetric metric, size_t k,
                          const std::function<bool(size_t)>& keep = nullptr) {
  std::vector<std::pair<double, size_t>> all;
  for (size_t i = 0; i < items.size(); ++i) {
    if (keep && !keep(i)) continue;
    all.emplace_back(OracleDistance(metric, query, items.Row(i), items.dimension), i);
  }
  std::sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : items.ids[a.second] < items.ids[b.second];
  });
  Nearest nearest;
  for (size_t j = 0; j < std::min(k, all.size()); ++j) {
    nearest.ids.push_back(items.ids[all[j].second]);
    nearest.distances.push_back(all[j].first);
  }
  return nearest;
}

// The ids of query row q, in rank order.
inline std::vector<std::string> RowIds(const internal::QueryResults& results, size_t q) {
  return std::vector<std::string>(results.result_ids.begin() + q * results.k,
                                  results.result_ids.begin() + q * results.k + results.counts[q]);
}

// Every row of `results` equals the brute force over `items` (those `keep`
// accepts) for the matching query: same ids in order, distances within float
// precision; metadata, when asked for, is the item's own.
inline void ExpectBruteForce(const internal::QueryResults& results, const Items& items,
                             const Items& queries, DistanceMetric metric, size_t top_k,
                             const std::function<bool(size_t)>& keep = nullptr) {
  ASSERT_EQ(results.n_queries, queries.size());
  for (size_t q = 0; q < queries.size(); ++q) {
    const Nearest want = BruteForce(items, queries.Row(q), metric, top_k, keep);
    ASSERT_EQ(RowIds(results, q), want.ids) << "query " << q;
    for (size_t j = 0; j < want.ids.size(); ++j) {
      const double got = results.distances[q * results.k + j];
      EXPECT_NEAR(got, want.distances[j], 1e-4 * std::max(1.0, std::abs(want.distances[j])))
          << "query " << q << " rank " << j;
      if (!results.result_metadata[q].empty() && !items.metadata.empty()) {
        const size_t i = std::find(items.ids.begin(), items.ids.end(), want.ids[j]) -
                         items.ids.begin();
        EXPECT_EQ(results.result_metadata[q][j], items.metadata[i]);
      }
    }
  }
}

// Query parameters probing `n_probes` lists (0: automatic) for the top_k.
inline QueryParams Probing(uint64_t top_k, uint64_t n_probes, std::string filters = "") {
  QueryParams params;
  params.top_k = top_k;
  params.n_probes = n_probes;
  params.filters = std::move(filters);
  return params;
}

// Stored indexes that outlive the EncryptedIndex objects over them; every
// store's writes are numbered in `writes`, which can make one of them fail.
class SharedIndexStores {
 public:
  EncryptedIndex::StoreBuilder Builder() const {
    return [db = db_, writes = writes_](const DBConfig&, const std::string& name, uint64_t seed,
                                        store::StoreRole role) {
      return std::make_unique<store::FailingKeystore>(
          writes, role, std::make_unique<store::TestKeystore>(db, name, seed, role));
    };
  }
  store::TestDatabase& db() { return *db_; }
  const std::shared_ptr<store::TestDatabase>& shared_db() const { return db_; }
  store::WriteLog& writes() { return *writes_; }
  // Makes the `n`th write from now fail (1: the next one); 0 clears it.
  void FailWrite(size_t n) { writes_->fail_at = n == 0 ? 0 : writes_->next() + n - 1; }

 private:
  std::shared_ptr<store::TestDatabase> db_ = std::make_shared<store::TestDatabase>();
  std::shared_ptr<store::WriteLog> writes_ = std::make_shared<store::WriteLog>();
};

// Creation parameters; a database location (the stores are the test's) so
// that configuration is kept and objects can be loaded.
inline EncryptedIndex::IndexCoreParams IndexParams(const std::string& name, uint64_t dimension,
                                                   uint64_t cache_lists = 0,
                                                   Location location = Location::POSTGRES) {
  EncryptedIndex::IndexCoreParams params;
  params.index_name = name;
  params.index_key = TestIndexKey();
  params.index_location = DBConfig(location);
  params.config_location = DBConfig(location);
  params.items_location = DBConfig(location);
  params.data_location = DBConfig(location);
  params.cpu_threads = 2;
  params.max_cache_size = cache_lists;
  params.payload_size = dimension * sizeof(float);
  return params;
}

class IndexTest : public ::testing::Test {
 protected:
  // A new stored index over stores_, and further objects over it.
  std::unique_ptr<EncryptedIndex> Create(uint64_t dimension,
                                         DistanceMetric metric = DistanceMetric::Euclidean,
                                         uint64_t cache_lists = 0,
                                         const std::string& name = "idx") {
    IndexIVFFlat config(dimension);
    config.set_metric(metric);
    return EncryptedIndex::Create(name, TestIndexKey(), config,
                                  IndexParams(name, dimension, cache_lists), log_.logger(),
                                  telemetry_, stores_.Builder());
  }
  std::unique_ptr<EncryptedIndex> Load(uint64_t cache_lists = 0,
                                       const std::string& name = "idx") {
    return EncryptedIndex::Load(name, TestIndexKey(), IndexParams(name, 0, cache_lists),
                                log_.logger(), telemetry_, stores_.Builder());
  }

  LogCapture log_;
  SharedIndexStores stores_;
  std::shared_ptr<internal::TelemetryAggregator> telemetry_;
};

}  // namespace zorvex::testing

#endif  // ZORVEX_INDEX_TESTING_INDEX_FIXTURE_H_
