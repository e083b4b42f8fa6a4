// The query path end to end over a real core and the memory stores: items written with AddItems,
// their lists fetched with QueryLists, filtered with PostFiltering and ranked with TopKSearch,
// checked against a brute force over the items as they were inserted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/testing/log_capture.h"
#include "compute/candidate_view.h"
#include "compute/testing/compute_test_util.h"
#include "compute/top_k_search.h"
#include "core/add_items.h"
#include "core/index_core.h"
#include "core/list_query.h"
#include "filter/post_filtering.h"

namespace zorvex {
namespace {

namespace zi = zorvex::internal;
using testing::OracleDistance;
using testing::RandomVectors;

// Eight floats per vector, so each payload row is 32 bytes.
constexpr uint64_t kDim = 8;
// Because 7 % 3 is 1, item i lands in list i % 3, and each list gets 100 of the 300 items.
constexpr uint32_t kLists = 3;
constexpr size_t kItems = 300;

// What the test inserted, kept in plain form for the brute force.
struct Inserted {
  std::string id;
  uint32_t list = 0;
  bool has_metadata = false;
  int year = 0;
  std::string kind;
  std::string metadata;
};

TEST(QueryPath, FilteredTopKOverFetchedListsMatchesBruteForce) {
  LogCapture log;
  zi::IndexCoreParams params;
  params.index_name = "catalogue";
  params.index_key.fill(0x42);
  params.payload_size = kDim * sizeof(float);
  params.vocabulary_size = kLists;
  // Room for two lists, which is enough for both lists in `probed`, so the second round can be
  // answered from the cache.
  params.max_cache_size = 2;
  const std::unique_ptr<zi::IndexCore> core = zi::CreateIndexCore(params, log.logger());

  // Every seventh item has no metadata; the others a year and a kind.
  const std::vector<float> vectors = RandomVectors(kItems, kDim, 7);
  std::vector<Inserted> inserted(kItems);
  zi::ItemBatch batch;
  batch.payloads = zi::ByteMatrix(kItems, params.payload_size);
  for (size_t i = 0; i < kItems; ++i) {
    Inserted& item = inserted[i];
    item.id = "item-" + std::to_string(i);
    item.list = static_cast<uint32_t>(i * 7 % kLists);
    // Multiples of 7 (0, 7, ..., 294: 43 items) keep empty metadata, and only the empty filter
    // matches them.
    item.has_metadata = i % 7 != 0;
    // Years run from 2000 to 2024 and kind is "a" for odd i, so each filter but the 1999 one has
    // both hits and misses.
    item.year = 2000 + static_cast<int>(i % 25);
    item.kind = i % 2 != 0 ? "a" : "b";
    if (item.has_metadata) {
      item.metadata =
          R"({"year": )" + std::to_string(item.year) + R"(, "kind": ")" + item.kind + R"("})";
    }
    batch.ids.push_back(item.id);
    batch.list_numbers.push_back(item.list);
    batch.metadata.push_back(item.metadata);
    // Row i of the payload matrix holds the same floats as vectors[i * kDim ...], so the brute
    // force reads the vectors by item index.
    std::memcpy(batch.payloads.Row(i), &vectors[i * kDim], params.payload_size);
  }
  zi::AddItems(*core, batch);

  struct FilterCase {
    const char* text;
    std::function<bool(const Inserted&)> matches;
  };
  // Each filter text is paired with its expected predicate. A field condition, even $ne, never
  // matches an item without metadata, and year 1999 matches nothing.
  const FilterCase filters[] = {
      {"", [](const Inserted&) { return true; }},
      {R"({"year": {"$gte": 2010}})",
       [](const Inserted& x) { return x.has_metadata && x.year >= 2010; }},
      {R"({"$or": [{"kind": "a"}, {"year": {"$lt": 2003}}]})",
       [](const Inserted& x) { return x.has_metadata && (x.kind == "a" || x.year < 2003); }},
      {R"({"kind": {"$ne": "a"}})",
       [](const Inserted& x) { return x.has_metadata && x.kind != "a"; }},
      {R"({"year": 1999})", [](const Inserted&) { return false; }},
  };
  // Lists are fetched in the order of `probed`; each query scans the positions of its row.
  const std::vector<uint32_t> probed = {0, 2};
  // Entries are positions in `probed`, not list numbers: {0, 1} scans lists 0 and 2, and {1} scans
  // list 2 only.
  const std::vector<std::vector<int32_t>> probe_rows = {{0, 1}, {1}};

  const uint64_t n_queries = 4;
  const std::vector<float> queries = RandomVectors(n_queries, kDim, 11);
  const uint32_t top_k = 5;

  for (int round = 0; round < 2; ++round) {  // the second round is served by the list cache
    // Fetched once per round and shared by every filter; `fetched` is const, so each filter starts
    // from the same lists.
    const zi::ListItems fetched = zi::QueryLists(*core, probed);
    for (const FilterCase& filter : filters) {
      const zi::ListItems candidates = internal::PostFiltering(fetched, filter.text);
      for (const std::vector<int32_t>& row : probe_rows) {
        internal::ProbeSelection selection;
        selection.n_queries = n_queries;
        selection.probed = probed;
        selection.probe_matrix.rows = n_queries;
        selection.probe_matrix.width = row.size();
        for (uint64_t q = 0; q < n_queries; ++q) {
          // Every query gets the same row, so the matrix holds n_queries rows of row.size()
          // positions, stored one row after another.
          selection.probe_matrix.values.insert(selection.probe_matrix.values.end(), row.begin(),
                                               row.end());
        }
        std::vector<uint32_t> scanned;
        for (const int32_t p : row) scanned.push_back(probed[p]);

        for (const DistanceMetric metric : testing::kAllMetrics) {
          SCOPED_TRACE(std::string("filter ") + filter.text + ", lists " +
                       std::to_string(row.size()) + ", metric " +
                       std::to_string(static_cast<int>(metric)) + ", round " +
                       std::to_string(round));
          // Both distances and metadata are asked for, as field codes 0 and 1 of
          // QueryParams::include.
          const internal::QueryResults results = internal::TopKSearch(
              internal::CandidatesOf(candidates), internal::CandidateVectors(candidates),
              selection, internal::EmbeddingMatrix{n_queries, kDim, queries.data()}, top_k,
              metric, {0, 1});

          for (uint64_t q = 0; q < n_queries; ++q) {
            std::vector<std::tuple<double, std::string, const Inserted*>> expected;
            for (const Inserted& item : inserted) {
              // Only items in a scanned list that the filter's predicate accepts are candidates.
              if (std::find(scanned.begin(), scanned.end(), item.list) == scanned.end() ||
                  !filter.matches(item)) {
                continue;
              }
              const size_t i = &item - inserted.data();
              expected.emplace_back(
                  OracleDistance(metric, &queries[q * kDim], &vectors[i * kDim], kDim), item.id,
                  &item);
            }
            // Tuples sort by distance, then by id, so ties are broken by id.
            std::sort(expected.begin(), expected.end());
            // At most top_k candidates survive; the year 1999 filter leaves none, so counts[q]
            // must be 0.
            expected.resize(std::min<size_t>(expected.size(), top_k));

            // ASSERT rather than EXPECT, because with a wrong count the loop below would read
            // ranks the result does not hold.
            ASSERT_EQ(static_cast<size_t>(results.counts[q]), expected.size()) << "query " << q;
            for (size_t j = 0; j < expected.size(); ++j) {
              const auto& [distance, id, item] = expected[j];
              // Results are row-major with stride results.k: query 2, rank 3 sits at 2 * k + 3.
              const uint64_t at = q * results.k + j;
              EXPECT_EQ(results.result_ids[at], id) << "query " << q << " rank " << j;
              // The tolerance grows with the distance: a distance of 3 allows 4e-4.
              EXPECT_NEAR(results.distances[at], distance, 1e-4 * (1 + distance));
              // Items without metadata must come back with the empty string they were stored with.
              EXPECT_EQ(results.result_metadata[q][j], item->metadata);
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zorvex
