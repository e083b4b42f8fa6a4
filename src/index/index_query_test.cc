/*
 * Compares Query with brute force, untrained in every metric and under a set of filters. It checks
 * that bad queries are refused with exact messages before any list is read, and that the probe cap
 * warns once per query. It also checks that items upserted again with new vectors are found
 * exactly once. FilterCases pairs each filter text with a predicate over item numbers that says
 * which items it must return.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "index/index_sizing.h"
#include "index/testing/index_fixture.h"

namespace zorvex::testing {
namespace {

class QueryTest : public IndexTest {};

// Filters over RandomItems' metadata ({"group": i % 5, "tag": "t<i % 3>"}) and
// which item numbers they match.
struct FilterCase {
  const char* text;
  std::function<bool(size_t)> matches;
};
// Built once and kept for the process. The last case names a field no item has, so it matches
// nothing.
const std::vector<FilterCase>& FilterCases() {
  static const std::vector<FilterCase> cases = {
      {R"({"group": 2})", [](size_t i) { return i % 5 == 2; }},
      {R"({"tag": {"$in": ["t0", "t2"]}})", [](size_t i) { return i % 3 != 1; }},
      {R"({"$and": [{"group": {"$gte": 3}}, {"tag": "t1"}]})",
       [](size_t i) { return i % 5 >= 3 && i % 3 == 1; }},
      {R"({"$or": [{"group": 0}, {"tag": {"$eq": "t2"}}]})",
       [](size_t i) { return i % 5 == 0 || i % 3 == 2; }},
      {R"({"group": {"$ne": 4}})", [](size_t i) { return i % 5 != 4; }},
      {R"({"$not": {"group": {"$lt": 2}}})", [](size_t i) { return i % 5 >= 2; }},
      {R"({"colour": "red"})", [](size_t) { return false; }},
  };
  return cases;
}

// Each metric gets its own index name. The 400 items go in as batches of 150, 150 and 100.
TEST_F(QueryTest, UntrainedQueriesEqualABruteForceInEveryMetric) {
  const Items items = RandomItems(400, 12, 11);
  const Items queries = RandomItems(8, 12, 12, "q-");
  for (DistanceMetric metric : kAllMetrics) {
    SCOPED_TRACE(DistanceMetricName(metric));
    auto index = Create(12, metric, 0, "idx-" + DistanceMetricName(metric));
    UpsertInBatches(*index, items, 150);
    QueryParams params = Probing(10, 0);
    params.include = {0, 1};
    ExpectBruteForce(index->Query(queries.View(), params), items, queries, metric, 10);
    // More results than items: every item, ranked.
    ExpectBruteForce(index->Query(queries.View(), Probing(1000, 0)), items, queries, metric, 1000);
  }
}

// The index is never trained, so each filter applies to the full scan of list 0. The result must
// equal brute force restricted to the matching items.
TEST_F(QueryTest, FilteredQueriesEqualABruteForceOverTheMatchingItems) {
  const Items items = RandomItems(300, 6, 13);
  const Items queries = RandomItems(5, 6, 14, "q-");
  auto index = Create(6);
  Upsert(*index, items);
  for (const FilterCase& c : FilterCases()) {
    SCOPED_TRACE(c.text);
    ExpectBruteForce(index->Query(queries.View(), Probing(15, 0, c.text)), items, queries,
                     DistanceMetric::Euclidean, 15, c.matches);
  }
}

TEST_F(QueryTest, BadQueriesAreRefusedClearly) {
  // One target has no dimension yet; the other holds five items of dimension 3.
  auto no_dimension = Create(0, DistanceMetric::Euclidean, 0, "empty");
  auto index = Create(3);
  Upsert(*index, RandomItems(5, 3, 15));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> good = {1, 2, 3, 4, 5, 6};
  const std::vector<float> bad = {1, 2, 3, 4, nan, 6};
  struct Case {
    const char* name;
    EncryptedIndex* target;
    internal::EmbeddingMatrix queries;
    std::string filters;
    std::string message;  // whole, or its beginning when it ends with ": "
    // Says whether the message must also appear in the log. The empty-input refusal and the JSON
    // parse failure are thrown without logging it.
    bool logged;
  };
  const Case cases[] = {
      {"no queries", index.get(), {0, 3, good.data()}, "", "Query vectors cannot be empty.", false},
      {"no dimension yet", no_dimension.get(), {1, 3, good.data()}, "",
       "Index dimension is not set. Please upsert vectors first to auto-detect dimension.", true},
      {"narrower", index.get(), {3, 2, good.data()}, "",
       "The dimension of the vectors provided (2) doesn't match the index configuration (3).",
       true},
      {"NaN", index.get(), {2, 3, bad.data()}, "",
       "The query vector at index 1 contains a NaN or infinite value.", true},
      {"filter not JSON", index.get(), {1, 3, good.data()}, "{bad",
       "Invalid JSON format for filters: ", false},
      {"unknown operator", index.get(), {1, 3, good.data()}, R"({"group": {"$near": 1}})",
       "Unsupported operator: $near for field: group", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    ::testing::internal::CaptureStderr();
    try {
      c.target->Query(c.queries, Probing(3, 0, c.filters));
      ADD_FAILURE() << "answered";
    } catch (const std::exception& e) {
      const std::string message = e.what();
      // A trailing space marks a prefix, checked by rfind at position 0. Otherwise the message
      // must match in full.
      if (c.message.back() == ' ') {
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
      } else {
        EXPECT_EQ(message, c.message);
      }
      EXPECT_EQ(log_.Text().find(message) != std::string::npos, c.logged) << log_.Text();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Whatever the cause, the guard must have written its error line to stderr.
    EXPECT_EQ(err.rfind("[ERROR] Exception in Query: ", 0), 0u) << err;
    // That line would show the lists were read, so its absence proves each refusal came first.
    EXPECT_FALSE(log_.Has("INFO", "Generating query tokens for 1 query tokens"))
        << "the lists were read";
  }
}

TEST_F(QueryTest, ProbeCountIsCappedToTheListCountWithAWarning) {
  auto index = Create(2);
  const Items items = RandomItems(200, 2, 16);
  Upsert(*index, items);
  const Items queries = items.Slice(0, 1);
  // Two queries give two warnings: the cap warns once per call, not once per attempt.
  for (int run = 0; run < 2; ++run) index->Query(queries.View(), Probing(100, 0));
  // 80 * 100 / 200 = 40 probes wanted of the one list, on every query.
  EXPECT_EQ(log_.Count("WARNING", "n_probes exceeds n_lists. Capping to n_lists (1)."), 2);
  log_.Clear();
  index->Query(queries.View(), Probing(2, 0));  // 80 * 2 / 200 rounds up to 1
  EXPECT_EQ(log_.Count("WARNING", "n_probes exceeds n_lists. Capping to n_lists (1)."), 0);
}

// Items moved to other lists leave dead entries in their old ones, which lead
// to the moved records. A batch of one-probe queries finds each moved item as
// the same query alone does, also when another query of the batch probes the
// old list; a query probing both lists (here: all of them) returns it once.
TEST_F(QueryTest, MovedItemsAreFoundByABatchAsByASingleQuery) {
  const Items base = ClusteredItems(kMinTrainingItems, 8, 16, 71);
  // The same data is checked with uncached lists and with 64 cached lists, since moved items must
  // be found either way.
  for (uint64_t cache_lists : {uint64_t{0}, uint64_t{64}}) {
    SCOPED_TRACE("cache " + std::to_string(cache_lists));
    auto index = Create(8, DistanceMetric::Euclidean, cache_lists,
                        "moved" + std::to_string(cache_lists));
    UpsertInBatches(*index, base, 5000);
    TrainParams train;
    train.n_lists = 16;
    index->TrainIndex(train);
    const Items first = ClusteredItems(1000, 8, 16, 72, "moving-");
    Items moved = ClusteredItems(1000, 8, 16, 73);
    // The ids are those of first but the vectors are new, so the second upsert moves each of the
    // 1000 items and leaves a dead entry in its old list.
    moved.ids = first.ids;
    Upsert(*index, first);
    Upsert(*index, moved);

    // With top_k 1 and one probe, each moved item's own vector must return exactly that item's id.
    const auto one_probe = index->Query(moved.View(), Probing(1, 1));
    size_t missed = 0;
    for (size_t q = 0; q < moved.size(); ++q) {
      missed += RowIds(one_probe, q) != std::vector<std::string>{moved.ids[q]};
    }
    EXPECT_EQ(missed, 0u) << "of " << moved.size();

    const Items some = moved.Slice(0, 20);
    // 16 probes cover all 16 trained lists, so each moved item is met through its new list and
    // through its dead entry. Each row must still hold 30 distinct ids, with the query's own item
    // first.
    const auto everywhere = index->Query(some.View(), Probing(30, 16));
    for (size_t q = 0; q < some.size(); ++q) {
      const std::vector<std::string> row = RowIds(everywhere, q);
      EXPECT_EQ(row.size(), 30u);
      EXPECT_EQ(std::set<std::string>(row.begin(), row.end()).size(), row.size())
          << "an item twice in row " << q;
      ASSERT_FALSE(row.empty());
      EXPECT_EQ(row[0], some.ids[q]);
    }
  }
}

}  // namespace
}  // namespace zorvex::testing
