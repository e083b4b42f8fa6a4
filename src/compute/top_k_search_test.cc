#include "compute/top_k_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>

#include "compute/testing/compute_test_util.h"

namespace zorvex::internal {
namespace {

using testing::kAllMetrics;
using testing::OracleDistance;
using testing::RandomVectors;
using testing::View;

// Candidates in lists, with the probe selection and queries that rank them.
struct Fixture {
  uint64_t d = 0;
  uint64_t query_d = 0;  // when non-zero, the queries' own dimension
  std::vector<std::string> ids, metadata;
  std::vector<uint64_t> offsets{0};
  std::vector<float> vectors, queries;
  ProbeSelection selection;

  // Appends a list of candidates (d floats each, with ids and metadata).
  void AddList(const std::vector<std::string>& list_ids, const std::vector<float>& list_vectors,
               const std::vector<std::string>& list_metadata = {}) {
    for (uint64_t i = 0; i < list_ids.size(); ++i) {
      ids.push_back(list_ids[i]);
      metadata.push_back(list_metadata.empty() ? "" : list_metadata[i]);
    }
    vectors.insert(vectors.end(), list_vectors.begin(), list_vectors.end());
    offsets.push_back(ids.size());
  }
  // One query probing the given list positions.
  void AddQuery(const std::vector<float>& q, const std::vector<int32_t>& row) {
    queries.insert(queries.end(), q.begin(), q.end());
    selection.n_queries += 1;
    selection.probe_matrix.rows += 1;
    selection.probe_matrix.width = row.size();
    std::vector<int32_t>& values = selection.probe_matrix.values;
    values.insert(values.end(), row.begin(), row.end());
  }
  QueryResults Search(uint32_t top_k, DistanceMetric metric, std::vector<int32_t> include = {0}) {
    return TopKSearch(CandidateLists{ids, offsets, metadata}, View(vectors, d), selection,
                      View(queries, query_d != 0 ? query_d : d), top_k, metric, include);
  }
};

using Ranked = std::tuple<double, std::string, std::string>;

// Brute force: every live candidate of the query's lists, sorted by (distance,
// id, metadata), cut to k.
std::vector<Ranked> Reference(const Fixture& f, uint64_t q, uint64_t k, DistanceMetric metric) {
  std::vector<Ranked> all;
  const uint64_t width = f.selection.probe_matrix.width;
  for (uint64_t j = 0; j < width; ++j) {
    const int32_t p = f.selection.probe_matrix.values[q * width + j];
    for (uint64_t i = f.offsets[p]; i < f.offsets[p + 1]; ++i) {
      if (f.ids[i].empty()) continue;
      all.emplace_back(OracleDistance(metric, &f.queries[q * f.d], &f.vectors[i * f.d], f.d),
                       f.ids[i], f.metadata[i]);
    }
  }
  std::sort(all.begin(), all.end());
  if (all.size() > k) all.resize(k);
  return all;
}

void ExpectRowsMatchReference(Fixture& f, uint32_t top_k, DistanceMetric metric) {
  const QueryResults r = f.Search(top_k, metric, {0, 1});
  const uint64_t k = std::min<uint64_t>(top_k, f.ids.size());
  ASSERT_EQ(r.n_queries, f.selection.n_queries);
  ASSERT_EQ(r.k, k);
  for (uint64_t q = 0; q < r.n_queries; ++q) {
    const std::vector<Ranked> want = Reference(f, q, k, metric);
    ASSERT_EQ(r.counts[q], static_cast<int32_t>(want.size())) << "query " << q;
    ASSERT_EQ(r.result_metadata[q].size(), k);
    for (uint64_t s = 0; s < k; ++s) {
      if (s < want.size()) {
        const auto& [dist, id, meta] = want[s];
        EXPECT_EQ(r.result_ids[q * k + s], id) << "query " << q << " slot " << s;
        EXPECT_NEAR(r.distances[q * k + s], dist, 1e-4 * (1 + dist));
        EXPECT_EQ(r.result_metadata[q][s], meta);
      } else {
        EXPECT_EQ(r.result_ids[q * k + s], "");
        EXPECT_EQ(r.distances[q * k + s], 0.0f);
        EXPECT_EQ(r.result_metadata[q][s], "");
      }
    }
  }
}

// Random lists of different sizes (one empty, one holding a deleted item),
// queries probing different subsets in different orders.
Fixture RandomFixture(uint64_t d) {
  Fixture f;
  f.d = d;
  const uint64_t sizes[] = {30, 0, 55, 7, 41};
  uint32_t seed = 100;
  for (uint64_t size : sizes) {
    std::vector<std::string> ids, meta;
    for (uint64_t i = 0; i < size; ++i) {
      ids.push_back("item-" + std::to_string(f.ids.size() + i));
      meta.push_back("{\"n\":" + std::to_string(i) + "}");
    }
    f.AddList(ids, RandomVectors(size, d, seed++), meta);
  }
  f.ids[40] = "";  // deleted after it was listed
  // Runs of identical rows are ranked together; the others one by one.
  const std::vector<std::vector<int32_t>> rows = {{0, 2, 4}, {0, 2, 4}, {0, 2, 4}, {4, 3, 1},
                                                  {1, 3, 0}, {2, 0, 3}, {2, 0, 3}};
  const std::vector<float> q = RandomVectors(rows.size(), d, 7);
  for (uint64_t i = 0; i < rows.size(); ++i) {
    f.AddQuery(std::vector<float>(q.begin() + i * d, q.begin() + (i + 1) * d), rows[i]);
  }
  return f;
}

TEST(TopKSearch, AgreesWithBruteForceForEveryMetric) {
  for (uint64_t d : {1u, 16u, 37u}) {
    Fixture f = RandomFixture(d);
    for (DistanceMetric metric : kAllMetrics) {
      // In one dimension every cosine distance is 0 or 2: all ties, decided by
      // scan order at the cut (covered by the tie-rule test instead).
      if (d == 1 && metric == DistanceMetric::Cosine) continue;
      // k below every query's candidate count, between them, and above all ids.
      for (uint32_t top_k : {5u, 50u, 1000u}) {
        SCOPED_TRACE(::testing::Message() << "d " << d << " metric " << static_cast<int>(metric)
                                          << " top_k " << top_k);
        ExpectRowsMatchReference(f, top_k, metric);
      }
    }
  }
}

// Candidates lent list by list, each list in a buffer of its own (as the
// core's cached lists lie), rank exactly as the same candidates laid out flat.
TEST(TopKSearch, ListByListCandidatesRankAsFlatOnes) {
  Fixture f = RandomFixture(16);
  std::vector<std::vector<float>> apart;
  apart.reserve(f.offsets.size());
  std::vector<CandidateList> lists;
  for (size_t p = 0; p + 1 < f.offsets.size(); ++p) {
    apart.emplace_back(f.vectors.begin() + f.offsets[p] * f.d,
                       f.vectors.begin() + f.offsets[p + 1] * f.d);
    lists.push_back({f.ids.data() + f.offsets[p], f.metadata.data() + f.offsets[p],
                     apart.back().data(), f.offsets[p + 1] - f.offsets[p]});
  }
  for (DistanceMetric metric : kAllMetrics) {
    const QueryResults flat = f.Search(20, metric, {kIncludeMetadata});
    const QueryResults by_list =
        TopKSearch(lists, f.selection, View(f.queries, f.d), 20, metric, {kIncludeMetadata});
    EXPECT_EQ(by_list.k, flat.k);
    EXPECT_EQ(by_list.counts, flat.counts);
    EXPECT_EQ(by_list.result_ids, flat.result_ids);
    EXPECT_EQ(by_list.distances, flat.distances);
    EXPECT_EQ(by_list.result_metadata, flat.result_metadata);
  }
  lists.pop_back();  // the queries probe position 4
  EXPECT_THROW(TopKSearch(lists, f.selection, View(f.queries, f.d), 20, DistanceMetric::Euclidean,
                          {}),
               std::out_of_range);
}

// Exact ties on a line: three candidates at distance 1 from the query at 0.
TEST(TopKSearch, TieRule) {
  Fixture f;
  f.d = 1;
  f.AddList({"c", "a", "b", "far"}, {1, -1, 1, 5}, {"m2", "m1", "m0", ""});
  f.AddQuery({0}, {0});
  // Room for all ties: rows order by id among equal distances.
  QueryResults r = f.Search(3, DistanceMetric::SquaredEuclidean, {1});
  EXPECT_EQ(r.result_ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(r.result_metadata[0], (std::vector<std::string>{"m1", "m0", "m2"}));
  // Full heap whose top sits at the tied distance: later ties are not
  // admitted, whatever their ids.
  r = f.Search(2, DistanceMetric::SquaredEuclidean);
  EXPECT_EQ(r.result_ids, (std::vector<std::string>{"a", "c"}));
  // Same id at the same distance: metadata decides.
  Fixture g;
  g.d = 1;
  g.AddList({"x", "x"}, {2, -2}, {"b", "a"});
  g.AddQuery({0}, {0});
  r = g.Search(2, DistanceMetric::Euclidean, {1});
  EXPECT_EQ(r.result_metadata[0], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.distances, (std::vector<float>{2, 2}));
}

TEST(TopKSearch, EuclideanIsRootOfSquaredInSameOrder) {
  Fixture f = RandomFixture(8);
  const QueryResults sq = f.Search(10, DistanceMetric::SquaredEuclidean);
  const QueryResults eu = f.Search(10, DistanceMetric::Euclidean);
  EXPECT_EQ(eu.result_ids, sq.result_ids);
  for (uint64_t i = 0; i < sq.distances.size(); ++i) {
    EXPECT_FLOAT_EQ(eu.distances[i], std::sqrt(sq.distances[i]));
  }
}

TEST(TopKSearch, CountsMetadataAndDeletedItems) {
  Fixture f;
  f.d = 2;
  f.AddList({"a", "b"}, {0, 1, 1, 0}, {"{\"x\":1}", ""});
  f.AddList({"c", "", "e"}, {1, 1, 2, 2, 3, 3});
  f.AddList({}, {});
  f.AddQuery({0, 0}, {0, 2});
  f.AddQuery({0, 0}, {1, 0});
  // 5 ids, top_k 100: k = 5 for every row; query 0 only sees 2 candidates.
  QueryResults r = f.Search(100, DistanceMetric::Euclidean);
  EXPECT_EQ(r.k, 5u);
  EXPECT_EQ(r.counts, (std::vector<int32_t>{2, 4}));
  EXPECT_EQ(std::vector<std::string>(r.result_ids.begin(), r.result_ids.begin() + 5),
            (std::vector<std::string>{"a", "b", "", "", ""}));
  EXPECT_TRUE(std::none_of(r.result_ids.begin() + 5, r.result_ids.begin() + 9,
                           [](const std::string& id) { return id.empty(); }));
  EXPECT_EQ(r.result_ids[9], "");  // the deleted item never shows
  EXPECT_EQ(r.caller_lists.size(), 2u);
  // Without the metadata code, no metadata lists are filled.
  for (const auto& m : r.result_metadata) EXPECT_TRUE(m.empty());
  r = f.Search(100, DistanceMetric::Euclidean, {1});
  ASSERT_EQ(r.result_metadata[0].size(), 5u);
  EXPECT_EQ(r.result_metadata[0][0], "{\"x\":1}");
  EXPECT_EQ(r.result_metadata[0][2], "");
}

TEST(TopKSearch, EmptyInputsGiveEmptyRows) {
  Fixture f;
  f.d = 2;
  f.AddList({}, {});
  f.AddQuery({1, 1}, {0});
  f.AddQuery({1, 2}, {0});
  const QueryResults r = f.Search(10, DistanceMetric::Cosine);
  EXPECT_EQ(r.n_queries, 2u);
  EXPECT_EQ(r.k, 0u);
  EXPECT_EQ(r.counts, (std::vector<int32_t>{0, 0}));
  EXPECT_TRUE(r.result_ids.empty());
  // Candidates but top_k 0.
  f.AddList({"a"}, {1, 1});
  f.selection.probe_matrix.values = {1, 1};
  const QueryResults none = f.Search(0, DistanceMetric::Euclidean, {1});
  EXPECT_EQ(none.k, 0u);
  EXPECT_EQ(none.counts, (std::vector<int32_t>{0, 0}));
  EXPECT_TRUE(none.result_metadata[0].empty());
}

TEST(TopKSearch, ZeroAndNonFiniteVectors) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Fixture f;
  f.d = 2;
  f.AddList({"same", "zero", "nan", "inf", "near"}, {3, 4, 0, 0, nan, 1, inf, 0, 3, 5});
  f.AddQuery({3, 4}, {0});
  f.AddQuery({0, 0}, {0});
  f.AddQuery({nan, 0}, {0});

  // Cosine: identical → 0, zero vector → 1 (query 0); a zero query is at 1
  // from everything with a number distance. NaN ranks after every number,
  // infinity included.
  QueryResults r = f.Search(5, DistanceMetric::Cosine);
  EXPECT_EQ(r.result_ids[0], "same");
  EXPECT_NEAR(r.distances[0], 0.0f, 1e-6);
  EXPECT_EQ(r.result_ids[4], "nan");
  EXPECT_TRUE(std::isnan(r.distances[4]));
  for (int s = 0; s < 5; ++s) {
    EXPECT_TRUE(r.distances[5 + s] == 1.0f || std::isnan(r.distances[5 + s]));
  }
  // A NaN query gives NaN everywhere; the row still has every live candidate.
  EXPECT_EQ(r.counts[2], 5);

  r = f.Search(5, DistanceMetric::Euclidean);
  EXPECT_EQ(std::vector<std::string>(r.result_ids.begin(), r.result_ids.begin() + 5),
            (std::vector<std::string>{"same", "near", "zero", "inf", "nan"}));
  EXPECT_EQ(r.distances[3], inf);
  // With fewer slots than candidates a NaN candidate is pushed out by numbers.
  r = f.Search(2, DistanceMetric::Euclidean);
  EXPECT_EQ(std::vector<std::string>(r.result_ids.begin(), r.result_ids.begin() + 2),
            (std::vector<std::string>{"same", "near"}));
}

TEST(TopKSearch, RejectsMismatchedInputs) {
  struct Case {
    const char* name;
    void (*spoil)(Fixture&);
    const char* message;
  } cases[] = {
      {"metric", nullptr, "Unsupported distance metric."},
      {"id count",
       [](Fixture& f) {
         f.ids.push_back("x");
         f.metadata.push_back("");
         f.offsets.back()++;
       },
       "Matching IDs and embeddings have different sizes"},
      {"query dimension", [](Fixture& f) { f.query_d = 1; },
       "Query embedding dimension does not match item embedding"},
      {"metadata count", [](Fixture& f) { f.metadata.pop_back(); },
       "Matching IDs and metadata have different sizes"},
      {"query count", [](Fixture& f) { f.selection.n_queries = 2; },
       "Probe selection and query embeddings have different query counts"},
      {"probe rows", [](Fixture& f) { f.selection.probe_matrix.values.push_back(0); },
       "Probe matrix does not match the query count"},
      {"probe position", [](Fixture& f) { f.selection.probe_matrix.values[0] = 1; },
       "Probe position is outside the list offsets"},
      {"negative position", [](Fixture& f) { f.selection.probe_matrix.values[0] = -1; },
       "Probe position is outside the list offsets"},
      {"offsets", [](Fixture& f) { f.offsets.back() = 3; },
       "List offsets are outside the candidates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.d = 2;
    f.AddList({"a", "b"}, {0, 1, 1, 0});
    f.AddQuery({0, 0}, {0});
    if (c.spoil) c.spoil(f);
    const DistanceMetric metric =
        c.spoil ? DistanceMetric::Euclidean : static_cast<DistanceMetric>(9);
    try {
      f.Search(1, metric);
      FAIL() << "no throw";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace zorvex::internal
